// Preloaded into the daemon that the pcscd tests start: the wall clock of
// the platform library, which the bridge and the driver share there, stands
// still from the daemon's start, as it does in the tests' own processes. A
// daemon starved of CPU then never looks like a system sleep to the
// driver's standby detectors, which would open the card afresh and lose
// what a client had selected on it.

#include "support/StillWallClock.h"

namespace {

// Made when the daemon loads this library, before it loads the bridge;
// gone only after everything the daemon loaded later.
StillWallClock gStillWallClock;

} // namespace
