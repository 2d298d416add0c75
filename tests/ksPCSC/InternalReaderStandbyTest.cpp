// The internal reader after a system sleep. The sleep is simulated on the
// wall clock, which only the standby detectors read; the internal reader's
// detector task ticks only when the test lets it, and the engines' threads
// sleep for real, so the card's polls never count as time asleep.

#include "IdleInternalReader.h"

#include <kestrova/Exception.h>

#include <platform/Win32Time.h>
#include <platform/testing/ManualClock.h>

#include "Foundation/LogLines.h"
#include "Foundation/ThreadGuards.h"
#include "support/ChipCommands.h"
#include "support/ExpectThrow.h"
#include "support/HoldingSleeper.h"
#include "support/HookSleeper.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <vector>

using namespace kestrova;
using namespace kestrova::Smartcard;
using namespace internal_reader_testing;
using cardsim::Bytes;
using cardsim::Card;
using cardsim::Generation;
using cardsim::Script;
using chip_commands::selectApplication;
using chip_commands::selectApplicationBytes;
using kestrova::windows::pcsc::Configurator;
using platform::testing::ManualClock;
using testing_logs::loggedAt;

namespace {

constexpr std::size_t SLEEPS_PER_PERIOD = 20;   // the detector's 2 s in 100 ms steps
constexpr std::int64_t A_MINUTE_MS = 60000;

/// A script that runs an action inside the card's first answer to a
/// command and otherwise lets the card answer as usual.
Script onFirst(const Bytes& command, std::function<void()> action)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    Script script;
    script.applies = [command, action = std::move(action), done](const Bytes& apdu) {
        if (apdu == command && !done->exchange(true))
            action();
        return false;
    };
    return script;
}

} // namespace

// The internal reader's detector restarted on a manual wall clock, with its
// task held by the gate; the test thread's sleeps return at once.
class InternalReaderStandbyTest : public IdleInternalReaderTest
{
protected:
    InternalReaderStandbyTest()
    {
        mReader->stopStandbyDetector();
        mClock.emplace(ManualClock::WALL_CLOCK);
        mGate.emplace(HoldingSleeper::firstThreadToSleep());
        // No engine exists yet: the task is the first thread to sleep.
        mReader->startStandbyDetector();
        EXPECT_TRUE(mGate->waitForRequests(1)) << "the detector's task waits for its first tick";
    }
    ~InternalReaderStandbyTest() override
    {
        // Once no engine is left and the detector's task has ended, no
        // thread sleeps through the gate any more, and it can go.
        makeIdle();
        mGate->open();
        mReader->stopStandbyDetector();
        mGate.reset();
        mClock.reset();
        mReader->startStandbyDetector();
    }

    /// The machine sleeps for a minute; on resume the detector's task
    /// finishes its period and records the late tick.
    void sleepAMinute()
    {
        mClock->advanceMilliseconds(A_MINUTE_MS);
        EXPECT_TRUE(mGate->step(SLEEPS_PER_PERIOD));
    }

    LogCapture mCapture{PRIO_DEBUG};
    std::optional<ManualClock> mClock;
    std::optional<HoldingSleeper> mGate;
};

TEST_F(InternalReaderStandbyTest, ATransmitAfterASleepReconnectsFirst)
{
    Card& card = insert(Generation::V4).blockCard();
    mReader->connect(mCard->config());
    sleepAMinute();

    card.clearRecord();
    EXPECT_EQ((ByteString{0x90, 0x00}), mReader->transceive(selectApplication()).serialize());
    EXPECT_EQ(1000u, mClock->sleptMilliseconds()) << "one wait of 1 s before the card is opened again";
    // Closed and opened afresh, reset, probed twice, then the command.
    EXPECT_EQ((std::vector<Bytes>{Card::EJECT_ICC, Card::GET_STATUS, Card::GET_STATUS, Card::REQUEST_ICC,
                                  Card::GET_STATUS, Card::GET_STATUS, selectApplicationBytes()}),
              card.commands());
    EXPECT_TRUE(loggedAt(mCapture, "Debug", "Connection exists - starting to reconnect and reset ksCard"));

    card.clearRecord();
    mReader->transceive(selectApplication());
    EXPECT_EQ((std::vector<Bytes>{Card::GET_STATUS, Card::GET_STATUS, selectApplicationBytes()}), card.commands())
        << "a sleep is followed by one reconnect only";
    EXPECT_EQ(1000u, mClock->sleptMilliseconds());
}

// Without a connection there is nothing to open afresh: the question is
// not even asked, so the sleep stays noted.
TEST_F(InternalReaderStandbyTest, WithoutAConnectionASleepLeavesIsConnectedFalse)
{
    Card& card = insert(Generation::V4).blockCard();
    sleepAMinute();
    bool connected = true;
    EXPECT_NO_THROW(connected = mReader->isConnected()) << "idle";
    EXPECT_FALSE(connected);

    // A reader but no connection: its connect failed.
    card.pull();
    EXPECT_THROW(mReader->connect(mCard->config()), Exception);
    connected = true;
    EXPECT_NO_THROW(connected = mReader->isConnected()) << "a reader without a connection";
    EXPECT_FALSE(connected);
    EXPECT_EQ(0u, mClock->sleptMilliseconds()) << "no wait before a reconnect";
}

TEST_F(InternalReaderStandbyTest, AReconnectHoldsTheReaderLockThroughEveryExchange)
{
    Card& card = insert(Generation::V4).blockCard();
    mReader->connect(mCard->config());
    sleepAMinute();
    ReaderLockWatch watch(card, *mReader);
    watch.label("isConnected after a sleep");
    card.clearRecord();
    EXPECT_TRUE(mReader->isConnected());
    EXPECT_EQ(1u, card.count(Card::REQUEST_ICC)) << "reconnected";
    EXPECT_EQ(std::vector<std::string>{}, watch.unlocked());
}

TEST_F(InternalReaderStandbyTest, AResetThatFindsTheSleepHandsOutTheReconnectsAnswerToReset)
{
    Card& card = insert(Generation::V4).blockCard();
    mReader->connect(mCard->config());
    Configurator::instance()->setForcedAtr("3B00");
    // The machine sleeps during the reset's test of the connection, after
    // that test has asked the detector: the reset's own question finds it.
    card.setScript(onFirst(Card::GET_STATUS, [this] { sleepAMinute(); }));

    card.clearRecord();
    EXPECT_EQ((ByteString{0x3B, 0x00}), mReader->reset().serialize());
    EXPECT_EQ((std::vector<Bytes>{Card::GET_STATUS, Card::EJECT_ICC, Card::GET_STATUS, Card::GET_STATUS,
                                  Card::REQUEST_ICC}),
              card.commands())
        << "the reconnect's reset is the only one";
    EXPECT_EQ(1000u, mClock->sleptMilliseconds());
}

TEST_F(InternalReaderStandbyTest, AResetWhoseConnectionWentMeanwhileReportsNotConnected)
{
    Card& card = insert(Generation::V4).blockCard();
    mReader->connect(mCard->config());
    // The machine sleeps during the reset's test of the connection. While
    // the reset waits for the detector's overdue tick (which the gate
    // withholds), another thread disconnects.
    card.setScript(onFirst(Card::GET_STATUS, [this] { mClock->advanceMilliseconds(A_MINUTE_MS); }));
    testing_threads::underWatchdog(60, [this] {
        HookSleeper resetting([this](std::size_t call) {
            if (call != 1)
                return;
            std::async(std::launch::async, [this] {
                HookSleeper instant;
                EXPECT_NO_THROW(mReader->disconnect());
            }).get();
        });
        expectThrowWithText<Exception>([&] { mReader->reset(); }, "not connected");
    });
    EXPECT_FALSE(mCard->exchangeDirectoryExists());
    EXPECT_FALSE(mReader->isConnected());
}

// A reconnect takes the reader lock itself: the calls other than
// isConnected ask the detector outside the lock, the slot status at once
// and a transmit, reset or disconnect after their test of the connection.
// Found there, the sleep must not close and open the card while another
// thread can take the lock.
TEST_F(InternalReaderStandbyTest, AReconnectOutsideIsConnectedHoldsTheReaderLockThroughEveryExchange)
{
    Card& card = insert(Generation::V4).blockCard();
    std::atomic<bool> sleepOnNextProbe{false};
    ReaderLockWatch watch(card, *mReader, [&](const Bytes& apdu) {
        if (apdu == Card::GET_STATUS && sleepOnNextProbe.exchange(false))
            sleepAMinute();
    });
    const struct
    {
        const char* name;
        bool sleepsDuringTheTestOfTheConnection;   // else before the call
        std::function<void()> call;
    } calls[] = {
        {"getSlotStatus", false, [this] { mReader->getSlotStatus(); }},
        {"transceive", true, [this] { mReader->transceive(selectApplication()); }},
        {"reset", true, [this] { mReader->reset(); }},
        {"disconnect", true, [this] { mReader->disconnect(); }},
    };
    for (const auto& c : calls)
    {
        SCOPED_TRACE(c.name);
        makeIdle();
        watch.label(std::string("connect before ") + c.name);
        mReader->connect(mCard->config());
        if (c.sleepsDuringTheTestOfTheConnection)
            sleepOnNextProbe = true;
        else
            sleepAMinute();
        watch.label(c.name);
        card.clearRecord();
        mCapture.clear();
        const std::uint64_t slept = mClock->sleptMilliseconds();

        c.call();
        EXPECT_FALSE(sleepOnNextProbe.load()) << "the machine slept during the call";
        EXPECT_EQ(1000u, mClock->sleptMilliseconds() - slept) << "the call found the sleep";
        EXPECT_TRUE(loggedAt(mCapture, "Debug", "Connection exists - starting to reconnect and reset ksCard"));
        EXPECT_EQ(1u, card.count(Card::REQUEST_ICC)) << "reconnected";
    }
    EXPECT_EQ(std::vector<std::string>{}, watch.unlocked());
}
