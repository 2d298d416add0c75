// The gated sleepers as the process's sleeper: other threads call Sleep()
// at any moment, also while a gate is being made or unmade.

#include "Foundation/ThreadGuards.h"

#include <platform/Win32Time.h>
#include <platform/testing/CountingGatedSleeper.h>
#include <platform/testing/GatedSleeper.h>
#include <platform/testing/ProcessSleeper.h>

#include <Poco/Event.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>

using platform::testing::CountingGatedSleeper;
using platform::testing::CountingSleepGate;
using platform::testing::GatedSleeperOf;
using platform::testing::ProcessSleeperInstallation;
using platform::testing::SleepGate;
using testing_threads::AtExit;

namespace {

constexpr long CAP_MS = 10000;

/// A sleep on a thread of its own, which has no sleeper of its own.
void sleepOnAnotherThread()
{
    std::async(std::launch::async, [] { Sleep(0); }).get();
}

/// A counting gate whose own part is made and unmade slowly: its constructor
/// and its destructor each wait in their body, with every other part of the
/// sleeper in place, until the test lets them go on. A sleep that reaches it
/// while its own part is not whole is counted and returns at once.
class SlowlyMadeGate : public CountingSleepGate
{
public:
    struct Steps
    {
        Poco::Event made;
        Poco::Event finishMaking;
        Poco::Event unmaking;
        Poco::Event finishUnmaking;
        std::atomic<int> sleepsWhileNotWhole{0};
    };

    explicit SlowlyMadeGate(Steps& steps) : mSteps(steps)
    {
        mSteps.made.set();
        mSteps.finishMaking.wait();
        mWhole.store(true);
    }
    ~SlowlyMadeGate() override
    {
        mWhole.store(false);
        mSteps.unmaking.set();
        mSteps.finishUnmaking.wait();
    }

    void sleep(DWORD milliseconds) override
    {
        if (!mWhole.load())
        {
            ++mSteps.sleepsWhileNotWhole;
            return;
        }
        CountingSleepGate::sleep(milliseconds);
    }

private:
    Steps& mSteps;
    std::atomic<bool> mWhole{false};
};

} // namespace

TEST(GatedSleeperTest, NoSleepReachesAGateThatIsNotWhole)
{
    SlowlyMadeGate::Steps steps;
    std::optional<GatedSleeperOf<SlowlyMadeGate>> gate;
    std::future<void> making;
    std::future<void> unmaking;
    // Set on every way out, so that a failed check leaves no thread waiting.
    const AtExit letGo([&] {
        steps.finishMaking.set();
        steps.finishUnmaking.set();
    });

    making = std::async(std::launch::async, [&] { gate.emplace(SleepGate::PROCESS_SLEEPER, steps); });
    ASSERT_TRUE(steps.made.tryWait(CAP_MS));
    sleepOnAnotherThread();
    steps.finishMaking.set();
    making.get();
    EXPECT_EQ(0, steps.sleepsWhileNotWhole.load()) << "a sleep reached the gate while it was being made";

    // Whole, it takes the sleeps.
    gate->open();
    sleepOnAnotherThread();
    EXPECT_EQ(1u, gate->requestCount());

    unmaking = std::async(std::launch::async, [&] { gate.reset(); });
    ASSERT_TRUE(steps.unmaking.tryWait(CAP_MS));
    sleepOnAnotherThread();
    steps.finishUnmaking.set();
    unmaking.get();
    EXPECT_EQ(0, steps.sleepsWhileNotWhole.load()) << "a sleep reached the gate while it was being unmade";
}

TEST(GatedSleeperTest, TheLatestProcessGateStillAliveTakesTheSleeps)
{
    std::optional<CountingGatedSleeper> first(std::in_place);
    first->open();
    {
        // A gate for chosen threads is never the process's sleeper, nor
        // does its end take the process's sleeper away.
        const CountingGatedSleeper forChosenThreads(SleepGate::THREAD_SLEEPER);
    }
    sleepOnAnotherThread();
    EXPECT_EQ(1u, first->requestCount());

    std::optional<CountingGatedSleeper> second(std::in_place);
    second->open();
    sleepOnAnotherThread();
    EXPECT_EQ(1u, first->requestCount());
    EXPECT_EQ(1u, second->requestCount());

    // The first one ends while the second lives: the second keeps them.
    first.reset();
    sleepOnAnotherThread();
    EXPECT_EQ(2u, second->requestCount());
}

// The parts of a sleeper go once its installation has ended: the end must
// not return while a sleep that another thread handed to the sleeper before
// is still inside it. The end tells when it waits, so that the test sees it
// wait without watching the time.
TEST(GatedSleeperTest, AnInstallationEndsOnlyOnceNoSleepIsInsideItsSleeper)
{
    SleepGate gate;
    Poco::Event endWaits;
    std::optional<ProcessSleeperInstallation> installation;
    installation.emplace(gate, [&endWaits] { endWaits.set(); });
    std::atomic<bool> ended{false};
    std::future<void> sleeping;
    std::future<void> ending;
    const AtExit letGo([&] { gate.open(); });

    sleeping = std::async(std::launch::async, [] { Sleep(1); });
    ASSERT_TRUE(gate.waitForSleepers(1, CAP_MS));
    ending = std::async(std::launch::async, [&] {
        installation.reset();
        ended.store(true);
    });
    ASSERT_TRUE(endWaits.tryWait(CAP_MS)) << "the end did not wait for the sleep inside";
    EXPECT_FALSE(ended.load()) << "the end returned while the sleep was inside";

    gate.open();
    sleeping.get();
    ending.get();
    EXPECT_TRUE(ended.load());
}
