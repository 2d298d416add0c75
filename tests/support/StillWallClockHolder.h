#pragma once

// StillWallClock for a test that cannot include the platform's headers:
// pcsc-lite's headers declare the same Win32 type names differently.

#include <memory>

class StillWallClock;

/// Holds the process's wall clock still while it lives, as StillWallClock
/// does; made out of line, where the platform's headers are at home.
class StillWallClockHolder
{
public:
    StillWallClockHolder();
    ~StillWallClockHolder();
    StillWallClockHolder(const StillWallClockHolder&) = delete;
    StillWallClockHolder& operator=(const StillWallClockHolder&) = delete;

private:
    std::unique_ptr<StillWallClock> mClock;
};
