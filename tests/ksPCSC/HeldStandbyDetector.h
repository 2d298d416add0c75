#pragma once

// The internal reader's standby detector held still, for tests that do not
// test standby.

#include <InternalReader.h>

#include <platform/Win32Time.h>

#include "support/HoldingSleeper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <thread>

/// While it lives, no standby detector sees a system sleep, however starved
/// the machine: the wall clock, which only the detectors read, stands
/// still, and the internal reader's detector, restarted on it, waits in its
/// first sleep until the end. On the real clock a detector task that gets
/// no processor for a while looks like a sleep, and the internal reader
/// then reconnects in the middle of the test. Build it before the test
/// makes engines or threads that sleep (it briefly is the process's
/// sleeper); it restores the real clock and detector when it goes.
class HeldStandbyDetector
{
public:
    HeldStandbyDetector()
    {
        mReader->stopStandbyDetector();
        platform::setWallClock(&mWallClock);
        mSleeper.emplace(firstDetectorThreadToSleep());
        mReader->startStandbyDetector();
        EXPECT_TRUE(mSleeper->waitForRequests(1)) << "the standby detector's task was not held";
    }
    ~HeldStandbyDetector()
    {
        // Open first: stopping waits for the detector's task.
        mSleeper->open();
        mReader->stopStandbyDetector();
        mSleeper.reset();
        platform::setWallClock(nullptr);
        mReader->startStandbyDetector();
    }
    HeldStandbyDetector(const HeldStandbyDetector&) = delete;
    HeldStandbyDetector& operator=(const HeldStandbyDetector&) = delete;

private:
    /// The wall clock at the moment it was built.
    class StillClock : public platform::Clock
    {
    public:
        std::int64_t nowMicroseconds() override { return mNow; }

    private:
        const std::int64_t mNow = platform::wallClockMicroseconds();
    };

    /// The first thread of a detector's pool that sleeps: the internal
    /// reader's detector task, as no engine (with a detector of its own)
    /// exists yet. Every other thread sleeps for real.
    static HoldingSleeper::Holds firstDetectorThreadToSleep()
    {
        return [detector = HoldingSleeper::threadsNamed("StandbyDetectorServiceThreadPool"),
                held = std::thread::id()]() mutable {
            if (held == std::thread::id() && detector())
                held = std::this_thread::get_id();
            return held == std::this_thread::get_id();
        };
    }

    kestrova::windows::pcsc::InternalReader* const mReader =
        kestrova::windows::pcsc::InternalReader::instance();
    StillClock mWallClock;
    std::optional<HoldingSleeper> mSleeper;
};
