#include <platform/testing/ManualClock.h>

namespace platform::testing {

ManualClock::ManualClock(Drives drives, std::int64_t startMicroseconds)
    : mDrives(drives), mNow(startMicroseconds)
{
    setThreadSleeper(this);
    if (mDrives & BOOT_CLOCK)
        setBootClock(this);
    if (mDrives & WALL_CLOCK)
        setWallClock(this);
}

ManualClock::~ManualClock()
{
    setThreadSleeper(nullptr);
    if (mDrives & BOOT_CLOCK)
        setBootClock(nullptr);
    if (mDrives & WALL_CLOCK)
        setWallClock(nullptr);
}

void ManualClock::sleep(DWORD milliseconds)
{
    mCalls += 1;
    mSlept += milliseconds;
    advanceMilliseconds(milliseconds);
}

std::int64_t ManualClock::nowMicroseconds()
{
    return mNow.load();
}

void ManualClock::advanceMilliseconds(std::int64_t milliseconds)
{
    mNow += milliseconds * 1000;
}

std::uint64_t ManualClock::sleptMilliseconds() const
{
    return mSlept.load();
}

std::uint64_t ManualClock::sleepCalls() const
{
    return mCalls.load();
}

} // namespace platform::testing
