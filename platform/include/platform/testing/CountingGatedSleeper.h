#pragma once

// Test control: a gated sleeper that a test can also wait on until a given
// number of sleeps has been asked for.

#include <platform/testing/GatedSleeper.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace platform::testing {

/// A gate that counts the sleeps asked for, so that a test can step a
/// thread precisely: release(n), then waitForRequests(total + n + 1)
/// returns once the thread has slept n times and has come back to its next
/// sleep, having done everything in between. The destructor opens the gate
/// and waits until no sleep is inside its part any more. Thread-safe.
class CountingSleepGate : public SleepGate
{
public:
    CountingSleepGate() = default;
    ~CountingSleepGate() override;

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

/// A counting gate, the process's sleeper while it lives (or, for
/// THREAD_SLEEPER, the sleeper of the threads that make it theirs).
using CountingGatedSleeper = GatedSleeperOf<CountingSleepGate>;

} // namespace platform::testing
