#include <kestrova/Exception.h>
#include <kestrova/StandbyDetector.h>

#include <Foundation/StandbyDetectorTask.h>

#include <platform/testing/CountingGatedSleeper.h>
#include <platform/testing/ManualClock.h>

#include "LogLines.h"
#include "ThreadGuards.h"
#include "support/ExpectThrow.h"
#include "support/LogCapture.h"
#include "support/ThreadCount.h"

#include <Poco/Event.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

using namespace kestrova;
using platform::testing::CountingGatedSleeper;
using platform::testing::ManualClock;
using testing_logs::loggedAt;
using testing_threads::AtExit;
using testing_threads::NewThreads;
using testing_threads::underWatchdog;

namespace {

constexpr std::size_t SLEEPS_PER_PERIOD = 20;   // 2 s in 100 ms steps
constexpr std::size_t CALLER_WAIT_SLEEPS = 24;  // 2 s + 250 ms + 100 ms, in 100 ms steps

// The sleeper of a thread that asks the detector: counts its sleeps and
// runs a hook in each.
class CallerSleeper : public platform::Sleeper
{
public:
    explicit CallerSleeper(std::function<void(std::size_t)> hook = {}) : mHook(std::move(hook)) {}

    void sleep(DWORD milliseconds) override
    {
        mMilliseconds += milliseconds;
        const std::size_t call = ++mCalls;
        if (mHook)
            mHook(call);
    }

    std::size_t calls() const { return mCalls.load(); }
    std::size_t milliseconds() const { return mMilliseconds.load(); }

private:
    std::function<void(std::size_t)> mHook;
    std::atomic<std::size_t> mCalls{0};
    std::atomic<std::size_t> mMilliseconds{0};
};

std::future<bool> askOnThread(StandbyDetector& detector, CallerSleeper& sleeper)
{
    return std::async(std::launch::async, [&detector, &sleeper] {
        platform::setThreadSleeper(&sleeper);
        const bool detected = detector.standByDetected();
        platform::setThreadSleeper(nullptr);
        return detected;
    });
}

} // namespace

// The detector's task sleeps only when the gate lets it; the wall clock
// moves only when the test moves it.
class StandbyDetectorTest : public ::testing::Test
{
protected:
    ~StandbyDetectorTest() override { mGate->open(); }

    void start()
    {
        const std::size_t before = mGate->requestCount();
        mDetector.start();
        ASSERT_TRUE(mGate->waitForRequests(before + 1)) << "the task waits for its first tick";
    }

    /// Lets the task finish its period, tick and begin the next one.
    void completePeriod()
    {
        const std::size_t before = mGate->requestCount();
        mGate->release(SLEEPS_PER_PERIOD);
        ASSERT_TRUE(mGate->waitForRequests(before + SLEEPS_PER_PERIOD));
    }

    /// Stops with the gate open, then closes a fresh gate for what follows.
    void stop()
    {
        mGate->open();
        mDetector.stop();
        mGate.reset();  // first: its destructor restores the real sleeper
        mGate = std::make_unique<CountingGatedSleeper>();
    }

    std::unique_ptr<CountingGatedSleeper> mGate = std::make_unique<CountingGatedSleeper>();
    ManualClock mClock{ManualClock::WALL_CLOCK};
    StandbyDetector mDetector;
};

TEST_F(StandbyDetectorTest, ReportsALateTickOnceAndOnlyALateOne)
{
    const struct
    {
        const char* name;
        std::int64_t periodTakesMs;
        bool detected;
    } cases[] = {
        {"60 s of standby", 60000, true},
        {"250 ms late", 2250, true},
        {"249 ms late", 2249, false},
        {"on time", 2000, false},
        {"clock set back by a minute", -60000, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        start();
        mClock.advanceMilliseconds(c.periodTakesMs);
        completePeriod();
        EXPECT_EQ(c.detected, mDetector.standByDetected());
        EXPECT_FALSE(mDetector.standByDetected()) << "a sleep is reported once";
        stop();
    }
}

TEST_F(StandbyDetectorTest, SleepsInARowAreReportedOnceAndDetectionGoesOn)
{
    LogCapture capture(PRIO_DEBUG);
    start();
    for (int i = 0; i < 3; ++i)
    {
        mClock.advanceMilliseconds(60000);
        completePeriod();
    }
    EXPECT_TRUE(mDetector.standByDetected());
    EXPECT_TRUE(loggedAt(capture, "Debug", "3 standby events detected "));
    EXPECT_FALSE(mDetector.standByDetected());

    mClock.advanceMilliseconds(60000);
    completePeriod();
    EXPECT_TRUE(mDetector.standByDetected()) << "the task goes on after unclaimed hand-overs";
}

TEST_F(StandbyDetectorTest, ACallerThatFindsTheTickOverdueWaitsForTheTaskToRecordIt)
{
    start();
    mClock.advanceMilliseconds(60000);  // the machine slept inside the task's period
    // In the caller's first wait step, let the task finish its period.
    CallerSleeper caller([this](std::size_t call) {
        if (call == 1)
            completePeriod();
    });
    std::future<bool> detected = askOnThread(mDetector, caller);
    ASSERT_EQ(std::future_status::ready, detected.wait_for(std::chrono::seconds(10)));
    EXPECT_TRUE(detected.get());
    EXPECT_EQ(1u, caller.calls()) << "the hand-over ends the wait at the next step";
    EXPECT_EQ(100u, caller.milliseconds());
    EXPECT_FALSE(mDetector.standByDetected());
}

TEST_F(StandbyDetectorTest, TheWaitForAnOverdueTickIsBounded)
{
    start();
    mClock.advanceMilliseconds(60000);
    CallerSleeper caller;  // the task stays in its period meanwhile
    std::future<bool> detected = askOnThread(mDetector, caller);
    ASSERT_EQ(std::future_status::ready, detected.wait_for(std::chrono::seconds(10)));
    EXPECT_FALSE(detected.get());
    EXPECT_EQ(CALLER_WAIT_SLEEPS, caller.calls());
    EXPECT_EQ(2400u, caller.milliseconds());

    completePeriod();
    EXPECT_TRUE(mDetector.standByDetected()) << "late, but not lost";
}

TEST_F(StandbyDetectorTest, StopWakesACallerThatWaitsForATick)
{
    start();
    mClock.advanceMilliseconds(60000);
    Poco::Event waiting;
    CallerSleeper caller([&](std::size_t call) {
        if (call == 1)
            waiting.set();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the product's step, for real
    });
    std::future<bool> detected = askOnThread(mDetector, caller);
    std::future<void> stopping;
    // The stop waits for the task, which the gate holds: a failed ASSERT must
    // open the gate before the futures wait for the threads.
    AtExit openGate([this] { mGate->open(); });
    ASSERT_TRUE(waiting.tryWait(10000));

    // The task stays held in its period: only the stop can end the wait early.
    stopping = std::async(std::launch::async, [this] { mDetector.stop(); });
    ASSERT_EQ(std::future_status::ready, detected.wait_for(std::chrono::seconds(10)));
    EXPECT_FALSE(detected.get());
    EXPECT_LT(caller.calls(), CALLER_WAIT_SLEEPS);

    mGate->open();
    ASSERT_EQ(std::future_status::ready, stopping.wait_for(std::chrono::seconds(10)));
    expectThrowWithText<InvalidStateException>([&] { mDetector.standByDetected(); },
                                               "standby detection not started");
}

TEST_F(StandbyDetectorTest, AsksOnlyWhileRunningAndStartsAgainWithTheNextTaskNumber)
{
    LogCapture capture(PRIO_DEBUG);
    expectThrowWithText<InvalidStateException>([&] { mDetector.standByDetected(); },
                                               "standby detection not started");
    EXPECT_TRUE(loggedAt(capture, "Debug", "InvalidStateException: standby detection not started"));

    const unsigned long long first = StandbyDetectorTask::sequence().nextNumber();
    start();
    mDetector.start();
    EXPECT_EQ(first + 1, StandbyDetectorTask::sequence().nextNumber()) << "a second start builds nothing";
    EXPECT_FALSE(mDetector.standByDetected());

    mClock.advanceMilliseconds(60000);
    completePeriod();
    stop();
    expectThrowWithText<InvalidStateException>([&] { mDetector.standByDetected(); },
                                               "standby detection not started");

    start();
    EXPECT_EQ(first + 2, StandbyDetectorTask::sequence().nextNumber());
    EXPECT_FALSE(mDetector.standByDetected()) << "a start forgets the sleeps of the previous run";
    mClock.advanceMilliseconds(2250);
    completePeriod();
    EXPECT_TRUE(mDetector.standByDetected());
}

TEST(StandbyDetectorThreadsTest, StopAndDestructionEndEveryThreadTheDetectorStarted)
{
    CountingGatedSleeper gate;
    gate.open();
    const NewThreads threads;
    {
        StandbyDetector detector;
        EXPECT_EQ(1u, threads.count()) << "the service pool's one thread";
        for (int run = 0; run < 3; ++run)
        {
            SCOPED_TRACE(run);
            detector.start();
            detector.start();
            EXPECT_EQ(1u + 4u, threads.count()) << "one task and its 4 idle callback threads";
            detector.stop();
            EXPECT_EQ(1u, threads.waitForCount(1));
        }
    }
    EXPECT_EQ(0u, threads.waitForCount(0));
}

TEST(StandbyDetectorCallbackTaskTest, TellsItsObserverOnceAndRefusesNone)
{
    struct CountingObserver : StandbyDetector::Observer
    {
        void onStandby() override { ++calls; }
        int calls = 0;
    };
    Poco::SharedPtr<CountingObserver> observer(new CountingObserver());
    Poco::AutoPtr<StandbyDetectorCallbackTask> task = StandbyDetectorCallbackTask::create(observer);
    EXPECT_EQ(0u, task->name().find("StandbyDetectorCallbackTask_"));
    task->run();
    EXPECT_EQ(1, observer->calls);

    expectThrowWithText<NullPointerException>(
        [] { StandbyDetectorCallbackTask::create(Poco::SharedPtr<StandbyDetector::Observer>()); },
        "observer is null");
}

TEST(StandbyDetectorThreadsTest, StartThenStopInALoopNeverHangsWhileAnotherThreadAsks)
{
    // Stops meet the task in every phase: before its thread runs it, in its
    // wait, at its tick. Another thread asks all along, as an engine does.
    CountingGatedSleeper gate;
    gate.open();
    underWatchdog(30, [] {
        StandbyDetector detector;
        std::atomic<bool> asking{true};
        std::thread asker([&] {
            while (asking.load())
            {
                try
                {
                    detector.standByDetected();
                }
                catch (const InvalidStateException&)
                {
                    // Between a stop and the next start.
                }
            }
        });
        for (int i = 0; i < 300; ++i)
        {
            detector.start();
            detector.stop();
        }
        asking.store(false);
        asker.join();
    });
}
