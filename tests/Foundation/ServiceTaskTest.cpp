#include <kestrova/Exception.h>
#include <kestrova/ServiceTask.h>
#include <kestrova/ServiceTaskManager.h>

#include <platform/testing/CountingGatedSleeper.h>
#include <platform/testing/ManualClock.h>

#include "LogLines.h"
#include "ThreadGuards.h"
#include "support/Eventually.h"
#include "support/ExpectThrow.h"
#include "support/LogCapture.h"
#include "support/ThreadCount.h"

#include <Poco/AutoPtr.h>
#include <Poco/Event.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

using namespace kestrova;
using platform::testing::CountingGatedSleeper;
using platform::testing::ManualClock;
using testing_logs::loggedAt;
using testing_threads::AtExit;
using testing_threads::NewThreads;
using testing_threads::underWatchdog;

namespace {

constexpr Poco::Timespan::TimeDiff MS = 1000;

// What a probe task did. Kept outside the task, which its task manager
// deletes once it has finished.
struct ProbeRecord
{
    std::atomic<int> rounds{0};
    Poco::Event roundEntered{Poco::Event::EVENT_AUTORESET};
    Poco::Event destroyed{Poco::Event::EVENT_MANUALRESET};
    std::function<void()> action;
};

class ProbeTask : public ServiceTask
{
public:
    ProbeTask(std::shared_ptr<ProbeRecord> record, Poco::Timespan before, Poco::Timespan after,
              Poco::Timespan step)
        : ServiceTask("ProbeTask", before, after, step), mRecord(std::move(record))
    {
    }
    ~ProbeTask() override { mRecord->destroyed.set(); }

    using ServiceTask::waitSliced;

protected:
    void runService() override
    {
        ++mRecord->rounds;
        mRecord->roundEntered.set();
        if (mRecord->action)
            mRecord->action();
    }

private:
    std::shared_ptr<ProbeRecord> mRecord;
};

Poco::AutoPtr<ProbeTask> makeProbe(const std::shared_ptr<ProbeRecord>& record,
                                   Poco::Timespan before = 2000 * MS,
                                   Poco::Timespan after = 5000 * MS, Poco::Timespan step = 1000 * MS)
{
    return new ProbeTask(record, before, after, step);
}

// Starts the task on the manager and keeps a reference for the test.
Poco::AutoPtr<ProbeTask> startProbe(ServiceTaskManager& manager, Poco::AutoPtr<ProbeTask> task)
{
    EXPECT_TRUE(manager.startIfIdle([&](Poco::TaskManager& m) { m.start(task.duplicate()); }));
    return task;
}

} // namespace

TEST(ServiceTaskTest, WaitSleepsTheFewestWholeSlicesThatCoverTheTotal)
{
    const struct
    {
        const char* name;
        Poco::Timespan total;
        Poco::Timespan slice;
        std::uint64_t sleeps;
        std::uint64_t sleptMs;
    } cases[] = {
        {"5 s in 1 s steps", 5000 * MS, 1000 * MS, 5, 5000},
        {"2 s in 100 ms steps", 2000 * MS, 100 * MS, 20, 2000},
        {"5 s in 100 ms steps", 5000 * MS, 100 * MS, 50, 5000},
        {"2.5 s in 1 s steps", 2500 * MS, 1000 * MS, 3, 3000},
        {"1 ms in 100 ms steps", 1 * MS, 100 * MS, 1, 100},
        {"0 does not sleep", 0, 100 * MS, 0, 0},
        {"999 us counts as 0 ms", 999, 100 * MS, 0, 0},
        {"a 1.5 ms slice sleeps 1 ms", 10 * MS, 1500, 10, 10},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        auto record = std::make_shared<ProbeRecord>();
        makeProbe(record)->waitSliced(c.total, c.slice);
        EXPECT_EQ(c.sleeps, clock.sleepCalls());
        EXPECT_EQ(c.sleptMs, clock.sleptMilliseconds());
    }
}

TEST(ServiceTaskTest, RefusesASleepStepUnderOneMillisecond)
{
    LogCapture capture(PRIO_DEBUG);
    auto record = std::make_shared<ProbeRecord>();
    for (Poco::Timespan::TimeDiff step : {-1000, -1, 0, 1, 999})
    {
        SCOPED_TRACE(step);
        expectThrowWithText<InvalidParameterException>(
            [&] { makeProbe(record, 0, 0, step); }, "sleeptime must be greater than 0");
    }
    EXPECT_TRUE(loggedAt(capture, "Debug",
                         "kestrova::InvalidParameterException: sleeptime must be greater than 0"));

    Poco::AutoPtr<ProbeTask> task = makeProbe(record, 0, 0, 1000);
    ManualClock clock;
    expectThrowWithText<InvalidParameterException>([&] { task->waitSliced(5 * MS, 999); },
                                                   "sleeptime must be greater than 0");
    EXPECT_EQ(0u, clock.sleepCalls());
}

TEST(ServiceTaskTest, ACancelBeforeTheTaskRunsWins)
{
    // POCO's run() marks the task running when its thread starts; a cancel
    // that came earlier must still end the task before its first action.
    auto record = std::make_shared<ProbeRecord>();
    Poco::AutoPtr<ProbeTask> task = makeProbe(record, 0, 1 * MS, 1 * MS);
    task->cancel();
    underWatchdog(20, [&] { task->run(); });
    EXPECT_EQ(0, record->rounds.load());
    EXPECT_EQ(Poco::Task::TASK_FINISHED, task->state());
}

TEST(ServiceTaskTest, StartThenStopInALoopNeverHangs)
{
    const NewThreads threads;
    underWatchdog(30, [] {
        ServiceTaskManager manager("ServiceTaskTestPool", 1, 2);
        auto record = std::make_shared<ProbeRecord>();
        for (int i = 0; i < 300; ++i)
        {
            ASSERT_TRUE(manager.startIfIdle(
                [&](Poco::TaskManager& m) { m.start(makeProbe(record, 0, 1 * MS, 1 * MS).duplicate()); }));
            manager.stopAll();
            ASSERT_FALSE(manager.hasTask());
        }
    });
    EXPECT_EQ(0u, threads.waitForCount(0));
}

TEST(ServiceTaskTest, ACancelWhileWaitingEndsTheTaskAtTheNextSleepStep)
{
    // Wait before 2 s, wait after 5 s, both in 1 s steps.
    const struct
    {
        const char* name;
        std::size_t sleepsBeforeCancel;
        std::size_t sleeps;
        int rounds;
    } cases[] = {
        {"in the first sleep of the wait before", 0, 1, 0},
        {"2.5 s into the wait after: ends at 3 s", 4, 5, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture capture(PRIO_TRACE);
        CountingGatedSleeper gate;
        ServiceTaskManager manager("ServiceTaskTestPool", 1, 2);
        auto record = std::make_shared<ProbeRecord>();
        Poco::AutoPtr<ProbeTask> task = startProbe(manager, makeProbe(record));
        // A failed ASSERT must not leave the task held in a closed gate
        // while the manager's destructor waits for it.
        AtExit openGate([&] { gate.open(); });

        gate.release(c.sleepsBeforeCancel);
        ASSERT_TRUE(gate.waitForRequests(c.sleepsBeforeCancel + 1));
        task->cancel();
        gate.release(1);
        manager.stopAll();

        EXPECT_EQ(c.sleeps, gate.requestCount());
        EXPECT_EQ(c.rounds, record->rounds.load());
        EXPECT_TRUE(loggedAt(capture, "Trace",
                             "kestrova::CanceledException: service task cancelled while waiting"));
        EXPECT_TRUE(loggedAt(capture, "Debug",
                             "service task canceled: 'service task cancelled while waiting'"));
    }
}

TEST(ServiceTaskTest, ACancelDuringTheActionEndsTheTaskBeforeItSleepsAgain)
{
    CountingGatedSleeper gate;
    gate.open();
    ServiceTaskManager manager("ServiceTaskTestPool", 1, 2);
    auto record = std::make_shared<ProbeRecord>();
    Poco::Event proceed;
    record->action = [&] { proceed.wait(); };
    Poco::AutoPtr<ProbeTask> task = startProbe(manager, makeProbe(record));
    // A failed ASSERT must not leave the action waiting while the manager's
    // destructor waits for the task: cancel it and let the action go.
    AtExit letGo([&] {
        manager.stopAll([&] { proceed.set(); });
    });

    ASSERT_TRUE(record->roundEntered.tryWait(5000));
    task->cancel();
    proceed.set();
    manager.stopAll();

    EXPECT_EQ(1, record->rounds.load());
    EXPECT_EQ(2u, gate.requestCount()) << "only the two sleeps of the wait before";
}

TEST(ServiceTaskTest, AnExceptionFromTheActionEndsTheTask)
{
    const struct
    {
        const char* name;
        std::function<void()> action;
        bool logsCancel;
    } cases[] = {
        {"a failure ends it quietly", [] { throw IOException("medium removed"); }, false},
        {"CanceledException ends it normally", [] { throw CanceledException("done"); }, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture capture(PRIO_TRACE);
        CountingGatedSleeper gate;
        gate.open();
        ServiceTaskManager manager("ServiceTaskTestPool", 1, 2);
        auto record = std::make_shared<ProbeRecord>();
        record->action = c.action;
        Poco::AutoPtr<ProbeTask> task = startProbe(manager, makeProbe(record));

        // The manager drops the task when it has finished; nothing else holds
        // it. The test lets it go last, once the manager's lock has shown
        // that the task has ended: a task that ends on its own may otherwise
        // go on whichever thread dropped it last, the starting one included,
        // ordered only by reference counts that a race detector cannot see.
        ASSERT_TRUE(eventually([&] { return !manager.hasTask(); }, std::chrono::seconds(5)));
        EXPECT_EQ(1, task->referenceCount()) << "held by the test alone";
        task = nullptr;
        EXPECT_TRUE(record->destroyed.tryWait(0));
        EXPECT_EQ(1, record->rounds.load());
        EXPECT_EQ(2u, gate.requestCount()) << "no wait after the action";
        EXPECT_EQ(c.logsCancel, loggedAt(capture, "Debug", "service task canceled: 'done'"));
        EXPECT_FALSE(capture.contains("medium removed"));
    }
}

TEST(ServiceTaskManagerTest, RunsOneTaskAtATimeAndStartsAgainAfterAStop)
{
    const NewThreads threads;
    {
        CountingGatedSleeper gate;
        gate.open();
        ServiceTaskManager manager("ServiceTaskTestPool", 1, 2);
        EXPECT_EQ(1u, threads.count()) << "the pool's minimum thread starts when it is built";
        EXPECT_FALSE(manager.hasTask());

        auto first = std::make_shared<ProbeRecord>();
        startProbe(manager, makeProbe(first));
        EXPECT_TRUE(manager.hasTask());
        bool called = false;
        EXPECT_FALSE(manager.startIfIdle([&](Poco::TaskManager&) { called = true; }));
        EXPECT_FALSE(called);

        manager.stopAll();
        EXPECT_FALSE(manager.hasTask());
        EXPECT_TRUE(first->destroyed.tryWait(0)) << "stopping waits until the task has ended";

        auto second = std::make_shared<ProbeRecord>();
        startProbe(manager, makeProbe(second));
        ASSERT_TRUE(second->roundEntered.tryWait(5000));
        EXPECT_EQ(1u, threads.count()) << "the task runs on the pool's thread";
    }
    EXPECT_EQ(0u, threads.waitForCount(0)) << "destruction stops the task and ends the pool";
}
