#pragma once

// Test control: a clock that moves only when told to or when slept on.

#include <platform/Win32Time.h>

#include <atomic>
#include <cstdint>

namespace platform::testing {

/// A clock and a sleeper in one: Sleep() returns at once and moves the clock
/// forward by the time asked for. While it lives it is the calling thread's
/// sleeper and, as chosen, the process's boot clock and/or wall clock; its
/// destructor restores the real ones. Other threads keep sleeping for real.
class ManualClock : public Sleeper, public Clock
{
public:
    enum Drives { BOOT_CLOCK = 1, WALL_CLOCK = 2, BOTH_CLOCKS = 3 };

    explicit ManualClock(Drives drives = BOOT_CLOCK, std::int64_t startMicroseconds = 1000000000);
    ~ManualClock() override;
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    void sleep(DWORD milliseconds) override;
    std::int64_t nowMicroseconds() override;

    void advanceMilliseconds(std::int64_t milliseconds);
    /// The total of all sleeps so far, in milliseconds.
    std::uint64_t sleptMilliseconds() const;
    /// How many times Sleep() was called.
    std::uint64_t sleepCalls() const;

private:
    Drives mDrives;
    std::atomic<std::int64_t> mNow;
    std::atomic<std::uint64_t> mSlept{0};
    std::atomic<std::uint64_t> mCalls{0};
};

} // namespace platform::testing
