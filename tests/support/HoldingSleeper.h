#pragma once

// A sleeper that holds the sleeps of chosen threads until the test lets
// them end, so that a test steps a thread that paces itself with Sleep():
// step(n) lets it sleep n times and returns once it has come back to its
// next sleep, having done everything in between.

#include <platform/Win32Time.h>
#include <platform/testing/ProcessSleeper.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

/// Counts the held sleeps asked for. Thread-safe. The destructor opens the
/// gate, stops being the process's sleeper, and waits until no sleep is
/// inside it any more.
class HoldingSleeper final : public platform::Sleeper
{
public:
    /// Whether the calling thread's sleep is held; asked on the sleeping
    /// thread at each sleep, under the sleeper's lock.
    using Holds = std::function<bool()>;

    /// Holds every sleep; a thread makes it its own sleeper
    /// (platform::setThreadSleeper).
    HoldingSleeper();
    /// The process's sleeper while it lives: holds the sleeps of the threads
    /// that holds picks; every other thread sleeps for real.
    explicit HoldingSleeper(Holds holds);
    ~HoldingSleeper() override;
    HoldingSleeper(const HoldingSleeper&) = delete;
    HoldingSleeper& operator=(const HoldingSleeper&) = delete;

    /// The first thread that sleeps, and only that one.
    static Holds firstThreadToSleep();
    /// The threads whose name contains the text (a pool's threads carry
    /// the pool's name).
    static Holds threadsNamed(const std::string& text);

    void sleep(DWORD milliseconds) override;

    /// Waits (at most 10 s of real time) until n held sleeps in all have
    /// been asked for; false when they were not.
    bool waitForRequests(std::size_t n);
    /// Lets held sleeps end n times and waits until n more have been asked
    /// for.
    bool step(std::size_t n);
    /// Lets every sleep end from now on.
    void open();

private:
    Holds mHolds;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::size_t mRequests = 0;
    std::size_t mPermits = 0;
    std::size_t mInside = 0;
    bool mOpen = false;
    /// Made last, once the sleeper is whole; ended first.
    std::optional<platform::testing::ProcessSleeperInstallation> mInstallation;
};
