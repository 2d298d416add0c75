#include <platform/testing/ManualClock.h>
#include <platform/Win32Time.h>

#include <gtest/gtest.h>

#include <thread>

using platform::testing::ManualClock;

TEST(ManualClockTest, SleepOnTheOwningThreadMovesTheBootClockAtOnce)
{
    ManualClock clock;
    const std::int64_t start = platform::bootClockMicroseconds();
    for (int i = 0; i < 5000; ++i)
        Sleep(10);
    EXPECT_EQ(50000u, clock.sleptMilliseconds());
    EXPECT_EQ(5000u, clock.sleepCalls());
    EXPECT_EQ(start + 50000 * 1000, platform::bootClockMicroseconds());
}

TEST(ManualClockTest, OtherThreadsKeepTheRealSleeper)
{
    ManualClock clock;
    std::thread other([] { Sleep(1); });
    other.join();
    EXPECT_EQ(0u, clock.sleepCalls());
}
