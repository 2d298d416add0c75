#pragma once

// Sleeping and the two clocks. Every sleep and every clock reading of the
// product goes through here, so that tests can replace them (see
// platform/testing/ManualClock.h and GatedSleeper.h).

#include <platform/Win32Types.h>

#include <cstdint>

/// Suspends the calling thread for the given milliseconds through the
/// current sleeper (the calling thread's own one if set, else the process's).
void Sleep(DWORD milliseconds);

namespace platform {

/// Something that suspends the calling thread.
class Sleeper
{
public:
    virtual ~Sleeper() = default;
    virtual void sleep(DWORD milliseconds) = 0;
};

/// Something that tells the time in microseconds since its own epoch.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual std::int64_t nowMicroseconds() = 0;
};

/// The wall clock: microseconds since 1970-01-01 UTC. It jumps forward
/// across a system sleep and may be set backwards.
std::int64_t wallClockMicroseconds();

/// The boot clock: microseconds since boot. It never runs backwards and
/// keeps counting while the system sleeps.
std::int64_t bootClockMicroseconds();

// Seams. A null pointer restores the real one. The caller keeps ownership
// and unsets its object before destroying it.
void setProcessSleeper(Sleeper* sleeper);
/// Overrides the process's sleeper for the calling thread only.
void setThreadSleeper(Sleeper* sleeper);
void setWallClock(Clock* clock);
void setBootClock(Clock* clock);

} // namespace platform
