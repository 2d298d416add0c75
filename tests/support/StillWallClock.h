#pragma once

// Holds every standby detector of the process still: they alone read the
// wall clock, and a machine too busy to run a detector's task for a period
// looks to it exactly like a system sleep.

#include <platform/Win32Time.h>

#include <cstdint>

/// While it lives, the process's wall clock stands at the moment it was
/// made: no tick of a standby detector is ever late, however long its task
/// waits for a core. Make it before the code under test runs and keep it
/// until that code has stopped; a test that simulates a sleep puts a clock
/// of its own in its place for a while.
class StillWallClock : public platform::Clock
{
public:
    StillWallClock() : mNow(platform::wallClockMicroseconds()) { platform::setWallClock(this); }
    ~StillWallClock() override { platform::setWallClock(nullptr); }
    StillWallClock(const StillWallClock&) = delete;
    StillWallClock& operator=(const StillWallClock&) = delete;

    std::int64_t nowMicroseconds() override { return mNow; }
    /// The wall clock again, after a clock of the test's own stood in.
    void reinstate() { platform::setWallClock(this); }

private:
    const std::int64_t mNow;
};
