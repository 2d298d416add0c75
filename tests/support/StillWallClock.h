#pragma once

// Holds every standby detector of the process still: they alone read the
// wall clock, and a machine too busy to run a detector's task for a period
// looks to it exactly like a system sleep.

#include <platform/Win32Time.h>

#include <cstdint>

/// While it lives, the process's wall clock stands at the moment it was
/// made: no tick of a standby detector is ever late, however long its task
/// waits for a core. A detector that ran before must be started again under
/// it, or the time that passed since its last tick stays in its record;
/// detectors started under it (the card engines') need nothing more.
class StillWallClock : public platform::Clock
{
public:
    StillWallClock() : mNow(platform::wallClockMicroseconds()) { platform::setWallClock(this); }
    ~StillWallClock() override { platform::setWallClock(nullptr); }
    StillWallClock(const StillWallClock&) = delete;
    StillWallClock& operator=(const StillWallClock&) = delete;

    std::int64_t nowMicroseconds() override { return mNow; }

private:
    const std::int64_t mNow;
};
