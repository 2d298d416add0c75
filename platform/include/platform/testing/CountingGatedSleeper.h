#pragma once

// Test control: a gated sleeper that a test can also wait on until a given
// number of sleeps has been asked for.

#include <platform/testing/GatedSleeper.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace platform::testing {

/// A GatedSleeper that counts the sleeps asked for, so that a test can step
/// a thread precisely: release(n), then waitForRequests(total + n + 1)
/// returns once the thread has slept n times and has come back to its next
/// sleep, having done everything in between.
class CountingGatedSleeper : public GatedSleeper
{
public:
    explicit CountingGatedSleeper(Use use = PROCESS_SLEEPER) : GatedSleeper(use) {}
    ~CountingGatedSleeper() override;

    void sleep(DWORD milliseconds) override;

    /// Waits (at most timeoutMs of real time) until n sleeps in all have been
    /// asked for; false when they were not.
    bool waitForRequests(std::size_t n, unsigned timeoutMs = 5000);
    std::size_t requestCount() const;

private:
    mutable std::mutex mCountMutex;
    std::condition_variable mCounted;
    std::size_t mCount = 0;
    std::size_t mInside = 0;
};

} // namespace platform::testing
