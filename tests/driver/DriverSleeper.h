#pragma once

// The process's sleeper while a test runs the driver library. The library
// shares the platform, and with it the sleeper, with the test: the sleeps of
// the driver's own threads come here.

#include <platform/Win32Time.h>
#include <platform/testing/CountingGatedSleeper.h>
#include <platform/testing/GatedSleeper.h>
#include <platform/testing/ManualClock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace driver_testing {

/// Routes each sleep by its length:
/// - the card detection task's pauses (250 ms between passes, 500 ms before
///   its loop) wait at a counting gate that the test opens pass by pass,
///   until freeRunPauses();
/// - the card engines' polls (10 ms for V2 and V4, 20 ms for V1) return at
///   once and move the manual boot clock on, so that their time-outs pass in
///   no time; between holdPolls() and releasePolls() they wait at a gate;
/// - every other sleep (the 100 ms steps of the standby detectors and wake
///   locks, the 1 s steps of the configuration task) is a real sleep of at
///   most 5 ms, so that those threads neither spin nor hold up a stop.
/// Medium retries are not routed apart; no test here leaves a card not
/// ready under an open.
class DriverSleeper : public platform::Sleeper
{
public:
    static constexpr DWORD DETECTION_PERIOD_MS = 250;
    static constexpr DWORD DETECTION_RESTART_MS = 500;
    static constexpr DWORD BLOCK_POLL_MS = 10;
    static constexpr DWORD SECTOR_POLL_MS = 20;
    static constexpr DWORD REAL_SLEEP_CAP_MS = 5;

    explicit DriverSleeper(platform::testing::ManualClock& clock) : mClock(clock)
    {
        platform::setProcessSleeper(this);
    }
    ~DriverSleeper() override
    {
        platform::setProcessSleeper(nullptr);
        freeRunPauses();
        releasePolls();
        // The gates' destructors wait for the threads blocked in them; a
        // thread on its way into one must not find it gone. A driver thread
        // that never leaves would hang the suite: the process ends instead.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (mInside.load() != 0)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                std::cerr << "a driver thread never left its sleep" << std::endl;
                std::abort();
            }
            std::this_thread::yield();
        }
    }
    DriverSleeper(const DriverSleeper&) = delete;
    DriverSleeper& operator=(const DriverSleeper&) = delete;

    void sleep(DWORD milliseconds) override
    {
        ++mInside;
        if (milliseconds == DETECTION_PERIOD_MS || milliseconds == DETECTION_RESTART_MS)
        {
            if (mSteppingPauses.load())
                mPauses.sleep(milliseconds);
            else
                realSleep(milliseconds);
        }
        else if (milliseconds == BLOCK_POLL_MS || milliseconds == SECTOR_POLL_MS)
        {
            if (mHoldingPolls.load())
                mPolls.sleep(milliseconds);
            else
                mClock.sleep(milliseconds);
        }
        else
        {
            realSleep(milliseconds);
        }
        --mInside;
    }

    /// The gate of the detection task's pauses.
    platform::testing::CountingGatedSleeper& pauses() { return mPauses; }
    /// Lets every pause end, now and from now on, after a short real sleep:
    /// the detection task runs freely (and can end when it is cancelled).
    void freeRunPauses()
    {
        mSteppingPauses.store(false);
        mPauses.open();
    }

    /// The gate of the engines' polls while they are held.
    platform::testing::GatedSleeper& polls() { return mPolls; }
    void holdPolls() { mHoldingPolls.store(true); }
    void releasePolls()
    {
        mHoldingPolls.store(false);
        mPolls.open();
    }

private:
    static void realSleep(DWORD milliseconds)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(milliseconds, REAL_SLEEP_CAP_MS)));
    }

    platform::testing::ManualClock& mClock;
    // Reached only through this sleeper, never the process's sleepers
    // themselves: no thread's sleep lands in them while they are made.
    platform::testing::CountingGatedSleeper mPauses{platform::testing::GatedSleeper::THREAD_SLEEPER};
    platform::testing::GatedSleeper mPolls{platform::testing::GatedSleeper::THREAD_SLEEPER};
    std::atomic<bool> mSteppingPauses{true};
    std::atomic<bool> mHoldingPolls{false};
    std::atomic<int> mInside{0};
};

} // namespace driver_testing
