#pragma once

// The internal reader's standby detector held still for a test: a machine
// too busy to run the detector's task for a period must not look like a
// system sleep, or isConnected() would open the card afresh in the middle
// of a test.

#include <InternalReader.h>

#include "support/StillWallClock.h"

#include <optional>

/// While it lives, the wall clock stands still and the internal reader's
/// detector runs on it, started afresh; the card engines' detectors start
/// on it too. Afterwards the detector is started afresh on the real clock.
/// A test that simulates a sleep stops the detector and restarts it on a
/// clock of its own.
class StillStandbyDetector
{
public:
    StillStandbyDetector() : mReader(*kestrova::windows::pcsc::InternalReader::instance())
    {
        mReader.stopStandbyDetector();
        mClock.emplace();
        mReader.startStandbyDetector();
    }
    ~StillStandbyDetector()
    {
        mReader.stopStandbyDetector();
        mClock.reset();
        mReader.startStandbyDetector();
    }
    StillStandbyDetector(const StillStandbyDetector&) = delete;
    StillStandbyDetector& operator=(const StillStandbyDetector&) = delete;

private:
    kestrova::windows::pcsc::InternalReader& mReader;
    std::optional<StillWallClock> mClock;
};
