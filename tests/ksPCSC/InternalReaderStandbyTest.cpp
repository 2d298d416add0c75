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
#include "support/ExpectThrow.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace kestrova;
using namespace kestrova::Smartcard;
using namespace internal_reader_testing;
using cardsim::Bytes;
using cardsim::Card;
using cardsim::Generation;
using cardsim::Script;
using iso7816::CommandApdu;
using kestrova::windows::pcsc::Configurator;
using platform::testing::ManualClock;
using testing_logs::loggedAt;

namespace {

constexpr std::size_t SLEEPS_PER_PERIOD = 20;   // the detector's 2 s in 100 ms steps
constexpr std::int64_t A_MINUTE_MS = 60000;

/// The process's sleeper: the first thread that sleeps while it lives is
/// held, each of its sleeps ending only when the test lets it; every other
/// thread sleeps for real.
class FirstSleeperGate : public platform::Sleeper
{
public:
    FirstSleeperGate() { platform::setProcessSleeper(this); }
    ~FirstSleeperGate() override
    {
        open();
        platform::setProcessSleeper(nullptr);
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [this] { return mInside == 0; });
    }
    FirstSleeperGate(const FirstSleeperGate&) = delete;
    FirstSleeperGate& operator=(const FirstSleeperGate&) = delete;

    void sleep(DWORD milliseconds) override
    {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mInside;
        if (mHeld == std::thread::id())
            mHeld = std::this_thread::get_id();
        if (mHeld == std::this_thread::get_id())
        {
            ++mRequests;
            mChanged.notify_all();
            mChanged.wait(lock, [this] { return mOpen || mPermits > 0; });
            if (!mOpen)
                --mPermits;
        }
        else
        {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            lock.lock();
        }
        --mInside;
        mChanged.notify_all();
    }

    /// Waits (at most 10 s) until the held thread has asked for n sleeps.
    bool waitForRequests(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [this, n] { return mRequests >= n; });
    }
    /// Lets the held thread sleep n times and waits until it has come back
    /// to its next sleep, having done everything in between.
    bool step(std::size_t n)
    {
        std::size_t before = 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            before = mRequests;
            mPermits += n;
            mChanged.notify_all();
        }
        return waitForRequests(before + n);
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::thread::id mHeld;
    std::size_t mRequests = 0;
    std::size_t mPermits = 0;
    std::size_t mInside = 0;
    bool mOpen = false;
};

/// A thread's own sleeper: returns at once, after running a hook.
class HookSleeper : public platform::Sleeper
{
public:
    explicit HookSleeper(std::function<void(std::size_t call)> hook = {}) : mHook(std::move(hook)) {}
    void sleep(DWORD) override
    {
        const std::size_t call = ++mCalls;
        if (mHook)
            mHook(call);
    }

private:
    std::function<void(std::size_t)> mHook;
    std::atomic<std::size_t> mCalls{0};
};

Bytes selectApplication()
{
    Bytes select = cardsim::Iso7816Chip::defaultAid();
    select.insert(select.begin(), {0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(select.size())});
    return select;
}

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
        mGate.emplace();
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
    std::optional<FirstSleeperGate> mGate;
};

TEST_F(InternalReaderStandbyTest, ATransmitAfterASleepReconnectsFirst)
{
    Card& card = insert(Generation::V4).blockCard();
    mReader->connect(mCard->config());
    sleepAMinute();

    card.clearRecord();
    EXPECT_EQ((ByteString{0x90, 0x00}), mReader->transceive(CommandApdu(bytes(selectApplication()))).serialize());
    EXPECT_EQ(1000u, mClock->sleptMilliseconds()) << "one wait of 1 s before the card is opened again";
    // Closed and opened afresh, reset, probed twice, then the command.
    EXPECT_EQ((std::vector<Bytes>{Card::EJECT_ICC, Card::GET_STATUS, Card::GET_STATUS, Card::REQUEST_ICC,
                                  Card::GET_STATUS, Card::GET_STATUS, selectApplication()}),
              card.commands());
    EXPECT_TRUE(loggedAt(mCapture, "Debug", "Connection exists - starting to reconnect and reset ksCard"));

    card.clearRecord();
    mReader->transceive(CommandApdu(bytes(selectApplication())));
    EXPECT_EQ((std::vector<Bytes>{Card::GET_STATUS, Card::GET_STATUS, selectApplication()}), card.commands())
        << "a sleep is followed by one reconnect only";
    EXPECT_EQ(1000u, mClock->sleptMilliseconds());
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
    HookSleeper resetting([this](std::size_t call) {
        if (call != 1)
            return;
        std::async(std::launch::async, [this] {
            HookSleeper instant;
            platform::setThreadSleeper(&instant);
            EXPECT_NO_THROW(mReader->disconnect());
            platform::setThreadSleeper(nullptr);
        }).get();
    });
    testing_threads::underWatchdog(60, [&] {
        platform::setThreadSleeper(&resetting);
        expectThrowWithText<Exception>([&] { mReader->reset(); }, "not connected");
        platform::setThreadSleeper(nullptr);
    });
    EXPECT_FALSE(mCard->exchangeDirectoryExists());
    EXPECT_FALSE(mReader->isConnected());
}
