#pragma once

// The process's sleeper while a test runs the driver library. The library
// shares the platform, and with it the sleeper, with the test: the sleeps of
// the driver's own threads come here.

#include <platform/Win32Time.h>
#include <platform/testing/CountingGatedSleeper.h>
#include <platform/testing/GatedSleeper.h>
#include <platform/testing/ManualClock.h>
#include <platform/testing/ProcessSleeper.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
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
class DriverSleeper final : public platform::Sleeper
{
public:
    static constexpr DWORD DETECTION_PERIOD_MS = 250;
    static constexpr DWORD DETECTION_RESTART_MS = 500;
    static constexpr DWORD BLOCK_POLL_MS = 10;
    static constexpr DWORD SECTOR_POLL_MS = 20;
    static constexpr DWORD REAL_SLEEP_CAP_MS = 5;

    explicit DriverSleeper(platform::testing::ManualClock& clock) : mClock(clock) { mInstallation.emplace(*this); }
    /// Lets every held sleep end, then stops being the process's sleeper
    /// once no driver thread is inside it any more (the gates' destructors
    /// must find no thread on its way into them).
    ~DriverSleeper() override
    {
        freeRunPauses();
        releasePolls();
        mInstallation.reset();
    }
    DriverSleeper(const DriverSleeper&) = delete;
    DriverSleeper& operator=(const DriverSleeper&) = delete;

    void sleep(DWORD milliseconds) override
    {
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
    }

    /// The gate of the detection task's pauses.
    platform::testing::CountingSleepGate& pauses() { return mPauses; }
    /// Lets every pause end, now and from now on, after a short real sleep:
    /// the detection task runs freely (and can end when it is cancelled).
    void freeRunPauses()
    {
        mSteppingPauses.store(false);
        mPauses.open();
    }

    /// The gate of the engines' polls while they are held.
    platform::testing::SleepGate& polls() { return mPolls; }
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
    // Gates alone, never a sleeper of the process or of a thread: reached
    // only through this sleeper.
    platform::testing::CountingSleepGate mPauses;
    platform::testing::SleepGate mPolls;
    std::atomic<bool> mSteppingPauses{true};
    std::atomic<bool> mHoldingPolls{false};
    /// Made last, once the sleeper is whole; ended first.
    std::optional<platform::testing::ProcessSleeperInstallation> mInstallation;
};

} // namespace driver_testing
