#include "support/Eventually.h"

#include <Smartcard/EngineLock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using kestrova::Smartcard::EngineLock;

namespace {

const std::chrono::seconds CAP(10);

/// Waits, at most CAP, until n threads are blocked on the lock.
bool waitForWaiters(const EngineLock& lock, std::size_t n)
{
    return eventually([&] { return lock.waiting() >= n; }, CAP);
}

/// Takes the lock on a thread of its own and gives it back at once.
std::future<void> takeOnAnotherThread(EngineLock& lock)
{
    return std::async(std::launch::async, [&lock] {
        lock.lock();
        lock.unlock();
    });
}

} // namespace

TEST(EngineLockTest, ItsOwnerTakesItAgainAndOthersWaitForTheLastRelease)
{
    EngineLock lock;
    lock.lock();
    lock.lock();
    auto other = takeOnAnotherThread(lock);
    ASSERT_TRUE(waitForWaiters(lock, 1));
    EXPECT_TRUE(lock.unlock());
    EXPECT_EQ(std::future_status::timeout, other.wait_for(std::chrono::seconds(0)));
    EXPECT_EQ(1u, lock.waiting());
    EXPECT_TRUE(lock.unlock());
    ASSERT_EQ(std::future_status::ready, other.wait_for(CAP));
    EXPECT_EQ(0u, lock.waiting());
    EXPECT_FALSE(lock.unlock()) << "a free lock has nothing to give back";
}

TEST(EngineLockTest, ATakeGivenBackOnAnotherThreadFreesTheLockForAThird)
{
    EngineLock lock;
    // Taken on A, as a transaction takes it; A is gone afterwards.
    std::async(std::launch::async, [&] { lock.lock(); }).get();
    auto c = takeOnAnotherThread(lock);
    ASSERT_TRUE(waitForWaiters(lock, 1));
    // Given back on B.
    EXPECT_TRUE(std::async(std::launch::async, [&] { return lock.unlock(); }).get());
    ASSERT_EQ(std::future_status::ready, c.wait_for(CAP));
    EXPECT_FALSE(lock.unlock());
}

TEST(EngineLockTest, AReleaseFromAnotherThreadLeavesTheOwnersOtherTakes)
{
    EngineLock lock;
    lock.lock();   // the transaction's take
    lock.lock();   // an exchange of the owner, still running
    auto other = takeOnAnotherThread(lock);
    ASSERT_TRUE(waitForWaiters(lock, 1));
    EXPECT_TRUE(std::async(std::launch::async, [&] { return lock.unlock(); }).get());
    // The owner is still inside its exchange, and may even take it again.
    lock.lock();
    EXPECT_TRUE(lock.unlock());
    EXPECT_EQ(std::future_status::timeout, other.wait_for(std::chrono::seconds(0)));
    EXPECT_TRUE(lock.unlock());
    ASSERT_EQ(std::future_status::ready, other.wait_for(CAP));
}

TEST(EngineLockTest, OneOwnerAtATimeAmongManyThreads)
{
    EngineLock lock;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    long counter = 0;   // unguarded but by the lock: a race shows under TSan
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
            {
                lock.lock();
                lock.lock();
                if (inside.fetch_add(1) != 0)
                    overlapped = true;
                ++counter;
                inside.fetch_sub(1);
                lock.unlock();
                lock.unlock();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(6 * 2000, counter);
    EXPECT_FALSE(lock.unlock());
}
