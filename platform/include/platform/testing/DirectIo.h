#pragma once

// Test control: a file system that refuses direct I/O, as some do.

namespace platform::testing {

/// While set, every unbuffered open finds direct I/O refused and falls back
/// to written-through I/O, as it does on such a file system.
void setDirectIoRefused(bool refused);

} // namespace platform::testing
