// The V4 and V2 engines end to end: the real exchange file over the
// platform's file layer, with the simulated card behind the medium hook.

#include <Smartcard/MicroSDV2Engine.h>
#include <Smartcard/MicroSDV4Engine.h>
#include <Smartcard/SmartcardException.h>

#include <cardsim/Card.h>

#include <platform/Win32Time.h>
#include <platform/testing/ManualClock.h>

#include "WatchedEngine.h"
#include "support/ChipCommands.h"
#include "support/ExpectThrow.h"
#include "support/HoldingSleeper.h"
#include "support/HookSleeper.h"
#include "support/LogCapture.h"
#include "support/StillWallClock.h"
#include "support/ThreadCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace kestrova;
using namespace kestrova::Smartcard;
using iso7816::Atr;
using iso7816::CommandApdu;
using iso7816::ResponseApdu;
using cardsim::Bytes;
using cardsim::Card;
using cardsim::Script;
using chip_commands::answerOf;
using chip_commands::apdu;
using chip_commands::bytes;
using chip_commands::bytesOf;
using chip_commands::selectApplication;
using testing_threads::NewThreads;

namespace {

struct V4
{
    using Engine = MicroSDV4Engine;
    static constexpr cardsim::Generation GENERATION = cardsim::Generation::V4;
    static constexpr const char* CLOSED = "MicroSDV4Engine is closed";
    static constexpr std::size_t MAX_PAYLOAD = 4060;
    static constexpr std::size_t MAX_ANSWER_DATA = 4090;
};

struct V2
{
    using Engine = MicroSDV2Engine;
    static constexpr cardsim::Generation GENERATION = cardsim::Generation::V2;
    static constexpr const char* CLOSED = "MicroSDV2Engine is closed";
    static constexpr std::size_t MAX_PAYLOAD = 4074;
    static constexpr std::size_t MAX_ANSWER_DATA = 4088;
};

ByteString serialized(const ResponseApdu& response)
{
    return response.serialize();
}

/// A chip whose answer to reset the test can spoil.
class SwitchableChip : public cardsim::Iso7816Chip
{
public:
    Bytes reset() override
    {
        Bytes atr = Iso7816Chip::reset();
        if (mSpoiled)
            atr.back() ^= 0xFF;   // wrong check byte
        return atr;
    }
    std::atomic<bool> mSpoiled{false};
};

/// A wall clock that moves only when the test moves it, for the standby
/// detector; the engine's polling sleeps go to the test thread's sleeper.
class SteppedWallClock : public platform::Clock
{
public:
    SteppedWallClock() { platform::setWallClock(this); }
    ~SteppedWallClock() override { platform::setWallClock(nullptr); }
    std::int64_t nowMicroseconds() override { return mNow.load(); }
    void jump(std::int64_t microseconds) { mNow += microseconds; }

private:
    std::atomic<std::int64_t> mNow{1700000000000000};
};

constexpr std::size_t SLEEPS_PER_PERIOD = 20;   // the detector's 2 s in 100 ms steps

template <class G>
class MicroSDEngineTest : public ::testing::Test
{
protected:
    using Engine = typename G::Engine;

    platform::testing::ManualClock mClock;   // the test thread's sleeps return at once
    // The engine's standby detector is held still: a machine too busy to run
    // it for a period would look like a system sleep and abort an exchange.
    StillWallClock mStillWallClock;
    std::shared_ptr<SwitchableChip> mChip = std::make_shared<SwitchableChip>();
    Card mCard{G::GENERATION, 'E', mChip};
    std::unique_ptr<enginetest::Watched<Engine>> mEngine =
        std::make_unique<enginetest::Watched<Engine>>(mCard.basePath());

    std::size_t countOf(const Bytes& command) const { return mCard.count(command); }
    void expectNothingLeftOnTheCard()
    {
        EXPECT_FALSE(mCard.exchangeDirectoryExists());
        EXPECT_TRUE(mEngine->isClosed());
    }
    Script forCardCommands(Script script)
    {
        script.applies = Script::cardCommands();
        script.times = 1;
        return script;
    }
};

using Generations = ::testing::Types<V4, V2>;
class GenerationNames
{
public:
    template <class T>
    static std::string GetName(int)
    {
        return std::is_same<T, V4>::value ? "V4" : "V2";
    }
};
TYPED_TEST_SUITE(MicroSDEngineTest, Generations, GenerationNames);

} // namespace

TYPED_TEST(MicroSDEngineTest, IdentifyingAClosedEngineOpensAroundItAndEjects)
{
    this->mEngine->identifyCard();
    EXPECT_EQ((std::vector<Bytes>{Card::GET_STATUS, Card::GET_STATUS, Card::EJECT_ICC}),
              this->mCard.commands());
    this->expectNothingLeftOnTheCard();
    EXPECT_EQ(1u, this->mCard.record().zeroBlockWrites);
}

TYPED_TEST(MicroSDEngineTest, IdentifyingAnOpenEngineMakesOneExchangeAndStaysOpen)
{
    this->mEngine->open();
    this->mCard.clearRecord();
    this->mEngine->identifyCard();
    EXPECT_EQ((std::vector<Bytes>{Card::GET_STATUS}), this->mCard.commands());
    EXPECT_FALSE(this->mEngine->isClosed());
    EXPECT_TRUE(this->mCard.exchangeFileExists());
    expectThrowWithText<InvalidStateException>([&] { this->mEngine->open(); }, "already open");
    EXPECT_FALSE(this->mEngine->isClosed());
    this->mEngine->close();
    EXPECT_EQ(1u, this->countOf(Card::EJECT_ICC));
    this->expectNothingLeftOnTheCard();
    this->mEngine->close();   // closed: no hook runs
    EXPECT_EQ(1u, this->countOf(Card::EJECT_ICC));
}

TYPED_TEST(MicroSDEngineTest, TransceiveCarriesShortAndLongestAnswers)
{
    // On a closed engine: open, identify, the APDU, eject, close.
    EXPECT_EQ((ByteString{0x90, 0x00}), serialized(this->mEngine->transceive(selectApplication())));
    EXPECT_EQ((std::vector<Bytes>{Card::GET_STATUS, bytesOf(selectApplication()), Card::EJECT_ICC}),
              this->mCard.commands());
    this->expectNothingLeftOnTheCard();

    this->mEngine->open();
    this->mEngine->transceive(selectApplication());
    const ByteString longest = serialized(this->mEngine->transceive(answerOf(TypeParam::MAX_ANSWER_DATA)));
    ASSERT_EQ(TypeParam::MAX_ANSWER_DATA + 2, longest.size());
    EXPECT_EQ(static_cast<Byte>(TypeParam::MAX_ANSWER_DATA - 1), longest[TypeParam::MAX_ANSWER_DATA - 1]);
    EXPECT_EQ((ByteString{0x90, 0x00}), longest.substr(TypeParam::MAX_ANSWER_DATA));
    // A terminal command passed in is answered by the terminal function,
    // and may as well be answered as by the card.
    EXPECT_EQ((ByteString{0x80, 0x01, 0x03, 0x90, 0x00}),
              serialized(this->mEngine->transceive(apdu(Card::GET_STATUS))));
    Script asCard;
    asCard.reply = Script::Reply::CARD_ANSWER;
    asCard.times = 1;
    this->mCard.setScript(asCard);
    EXPECT_EQ((ByteString{0x80, 0x01, 0x03, 0x90, 0x00}),
              serialized(this->mEngine->transceive(apdu(Card::GET_STATUS))));
    EXPECT_FALSE(this->mEngine->isClosed());
}

TYPED_TEST(MicroSDEngineTest, AnswerToResetIsCachedAndKeptWhenAResetFails)
{
    const Atr first = this->mEngine->getAtr();
    EXPECT_EQ(bytes(cardsim::Iso7816Chip::defaultAtr()), first.serialize());
    EXPECT_EQ(1u, this->countOf(Card::REQUEST_ICC));
    this->expectNothingLeftOnTheCard();

    this->mEngine->getAtr();
    EXPECT_EQ(1u, this->countOf(Card::REQUEST_ICC));

    this->mChip->mSpoiled = true;
    LogCapture capture(PRIO_DEBUG);
    EXPECT_THROW(this->mEngine->reset(), InvalidDataException);
    EXPECT_TRUE(capture.contains("resetting card failed"));
    EXPECT_EQ(2u, this->countOf(Card::REQUEST_ICC));
    EXPECT_EQ(first.serialize(), this->mEngine->getAtr().serialize());
    EXPECT_EQ(2u, this->countOf(Card::REQUEST_ICC));
}

TYPED_TEST(MicroSDEngineTest, WaitsAtMost5000TimesForTheCard)
{
    this->mEngine->open();
    this->mEngine->transceive(selectApplication());

    Script waiting;
    waiting.waitBlocks = 4999;
    this->mCard.setScript(this->forCardCommands(waiting));
    EXPECT_EQ((ByteString{0x90, 0x00}), serialized(this->mEngine->transceive(answerOf(0))));
    EXPECT_EQ(4999u, this->mClock.sleepCalls());
    EXPECT_EQ(49990u, this->mClock.sleptMilliseconds());

    waiting.waitBlocks = 5000;
    this->mCard.setScript(this->forCardCommands(waiting));
    this->mCard.clearRecord();
    expectThrowWithText<IOException>([&] { this->mEngine->transceive(answerOf(0)); }, "timeout");
    EXPECT_EQ(4999u + 5000u, this->mClock.sleepCalls());
    EXPECT_EQ(5000u, this->mCard.record().blockReads);
    // The engine stays open; the next exchange writes a fresh block.
    EXPECT_EQ((ByteString{0x90, 0x00}), serialized(this->mEngine->transceive(answerOf(0))));
}

TEST(MicroSDV2EngineTest, AllZeroWaitingBlocksAreWaitedOnLikeTypedOnes)
{
    platform::testing::ManualClock clock;
    const StillWallClock stillWallClock;
    Card card(cardsim::Generation::V2, 'E');
    MicroSDV2Engine engine(card.basePath());
    engine.open();
    Script waiting;
    waiting.waitBlocks = 4999;
    waiting.zeroWaitBlocks = true;
    waiting.times = 1;
    card.setScript(waiting);
    EXPECT_EQ((ByteString{0x6D, 0x00}), serialized(engine.transceive(apdu({0x00, 0x10, 0x00, 0x00}))));
    EXPECT_EQ(4999u, clock.sleepCalls());

    waiting.waitBlocks = Script::ENDLESS;
    card.setScript(waiting);
    expectThrowWithText<IOException>([&] { engine.transceive(apdu({0x00, 0x10, 0x00, 0x00})); },
                                     "timeout");
    EXPECT_EQ(4999u + 5000u, clock.sleepCalls());
}

TEST(MicroSDV2EngineTest, AZeroBlockThatIsNotAllZeroFailsAtOnce)
{
    platform::testing::ManualClock clock;
    const StillWallClock stillWallClock;
    Card card(cardsim::Generation::V2, 'E');
    MicroSDV2Engine engine(card.basePath());
    engine.open();
    Bytes lastByteSet(4096, 0x00);
    lastByteSet.back() = 0x01;
    const struct
    {
        const char* name;
        Bytes block;
        std::function<void()> expectFailure;
    } cases[] = {
        {"one byte set, the last", lastByteSet,
         [&] {
             expectThrowWithText<IOException>([&] { engine.transceive(selectApplication()); },
                                              "invalid waiting time extension block");
         }},
        // The length check comes first.
        {"a length above the block", {0x00, 0x00, 0x00, 0x00, 0x0F, 0xFB},
         [&] {
             expectThrowWithText<InvalidDataException>([&] { engine.transceive(selectApplication()); },
                                                       "apdu length exceeds max payload size");
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // One proper all-zero wait, then the spoiled one.
        Script spoiled;
        spoiled.reply = Script::Reply::RAW_BLOCK;
        spoiled.rawBlock = c.block;
        spoiled.waitBlocks = 1;
        spoiled.zeroWaitBlocks = true;
        spoiled.applies = Script::cardCommands();
        spoiled.times = 1;
        card.setScript(spoiled);
        card.clearRecord();
        const std::uint64_t sleepsBefore = clock.sleepCalls();
        c.expectFailure();
        EXPECT_EQ(2u, card.record().blockReads);
        EXPECT_EQ(1u, clock.sleepCalls() - sleepsBefore);
        // The engine stays open, and the next exchange is answered.
        EXPECT_EQ((ByteString{0x90, 0x00}), serialized(engine.transceive(selectApplication())));
    }
}

// The standby detector's task ticks only when the test lets it, on a wall
// clock that moves only when the test moves it; the engine's polls return
// at once.
template <class G>
class MicroSDEngineStandbyTest : public ::testing::Test
{
protected:
    MicroSDEngineStandbyTest()
    {
        EXPECT_TRUE(mGate.waitForRequests(1)) << "the detector's task waits for its first tick";
        mEngine->open();
    }
    ~MicroSDEngineStandbyTest() override { mGate.open(); }   // lets the detector stop

    Script waitingOnce(std::uint64_t waitBlocks)
    {
        Script script;
        script.waitBlocks = waitBlocks;
        script.applies = Script::cardCommands();
        script.times = 1;
        return script;
    }

    SteppedWallClock mWallClock;
    // The detector's task, told apart by its thread's name, which names the
    // task's pool, sleeps only when the test lets it.
    HoldingSleeper mGate{HoldingSleeper::threadsNamed("StandbyDetectorServiceThreadPool")};
    Card mCard{G::GENERATION, 'E'};
    std::unique_ptr<typename G::Engine> mEngine = std::make_unique<typename G::Engine>(mCard.basePath());
};
TYPED_TEST_SUITE(MicroSDEngineStandbyTest, Generations, GenerationNames);

TYPED_TEST(MicroSDEngineStandbyTest, ASleepWhileWaitingAbortsTheExchange)
{
    // The machine sleeps for a minute during the engine's third wait.
    HookSleeper polls([this](std::size_t call) {
        if (call == 3)
        {
            this->mWallClock.jump(60 * 1000000LL);
            EXPECT_TRUE(this->mGate.step(SLEEPS_PER_PERIOD));
        }
    });
    this->mCard.setScript(this->waitingOnce(Script::ENDLESS));
    this->mCard.clearRecord();
    expectThrowWithText<IOException>([&] { this->mEngine->transceive(answerOf(1)); },
                                     "system sleep detected -> aborting read iterations");
    EXPECT_EQ(4u, this->mCard.record().blockReads);
    EXPECT_EQ(3u, polls.calls());
}

TYPED_TEST(MicroSDEngineStandbyTest, ASleepBetweenTwoExchangesAbortsTheNextWait)
{
    HookSleeper polls;
    this->mEngine->transceive(selectApplication());
    this->mWallClock.jump(60 * 1000000LL);
    ASSERT_TRUE(this->mGate.step(SLEEPS_PER_PERIOD));

    // Asked only when the card makes the engine wait: an answer at once passes.
    EXPECT_EQ((ByteString{0x90, 0x00}), serialized(this->mEngine->transceive(answerOf(0))));
    this->mCard.setScript(this->waitingOnce(3));
    this->mCard.clearRecord();
    expectThrowWithText<IOException>([&] { this->mEngine->transceive(answerOf(0)); },
                                     "system sleep detected -> aborting read iterations");
    EXPECT_EQ(1u, this->mCard.record().blockReads);
    EXPECT_EQ(0u, polls.calls());

    // Reported once: the next wait goes on to the answer.
    this->mCard.setScript(this->waitingOnce(3));
    EXPECT_EQ((ByteString{0x90, 0x00}), serialized(this->mEngine->transceive(answerOf(0))));
    EXPECT_EQ(3u, polls.calls());
}

TYPED_TEST(MicroSDEngineTest, PlainMediumIsNoCard)
{
    Script plain;
    plain.reply = Script::Reply::NONE;
    this->mCard.setScript(plain);
    const std::string expected = "identifying card failed ('command block not processed')";
    expectThrowWithText<SmartcardAbsentExcepion>([&] { this->mEngine->identifyCard(); }, expected);
    this->expectNothingLeftOnTheCard();
    LogCapture capture(PRIO_DEBUG);
    expectThrowWithText<SmartcardAbsentExcepion>([&] { this->mEngine->open(); }, expected);
    EXPECT_TRUE(capture.contains("Identification of smartcard failed, cannot open"));
    expectThrowWithText<SmartcardAbsentExcepion>(
        [&] { this->mEngine->transceive(selectApplication()); }, expected);
    this->expectNothingLeftOnTheCard();
    EXPECT_EQ(0u, this->countOf(bytesOf(selectApplication())));
}

TYPED_TEST(MicroSDEngineTest, FaultyAnswersFailTheExchangeAndCloseWhatItOpened)
{
    const struct
    {
        const char* name;
        Script::Reply reply;
        std::function<void(typename TypeParam::Engine&)> expectFailure;
    } cases[] = {
        {"terminal answer to a card command", Script::Reply::TERMINAL_ANSWER,
         [](auto& engine) {
             expectThrowWithText<IOException>([&] { engine.transceive(selectApplication()); },
                                              "APDU to smartcard, but response from terminal");
         }},
        {"invalid response type", Script::Reply::INVALID_TYPE,
         [](auto& engine) {
             expectThrowWithText<IOException>([&] { engine.transceive(selectApplication()); },
                                              "invalid response type");
         }},
        {"length above the block", Script::Reply::OVERSIZED_LENGTH,
         [](auto& engine) {
             expectThrowWithText<InvalidDataException>(
                 [&] { engine.transceive(selectApplication()); },
                 "apdu length exceeds max payload size");
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Script script;
        script.reply = c.reply;
        this->mCard.setScript(this->forCardCommands(script));
        this->mCard.clearRecord();
        c.expectFailure(*this->mEngine);
        // The engine that the call opened was closed again with EJECT ICC.
        EXPECT_EQ(Card::EJECT_ICC, this->mCard.commands().back());
        this->expectNothingLeftOnTheCard();
    }
}

TYPED_TEST(MicroSDEngineTest, FailingEjectStillDeletesTheExchangeFile)
{
    this->mEngine->open();
    Script failing;
    failing.reply = Script::Reply::INVALID_TYPE;
    failing.applies = Script::instruction(0x20, 0x15);
    this->mCard.setScript(failing);
    LogCapture capture(PRIO_WARNING);
    this->mEngine->close();
    EXPECT_TRUE(capture.contains("sending close command to terminal failed (invalid response type)"));
    this->expectNothingLeftOnTheCard();
}

TYPED_TEST(MicroSDEngineTest, EjectFailingOutsideIOStillClosesAndTheEngineOpensAgain)
{
    // An unreadable answer to EJECT ICC is reported, but only after the
    // exchange file is gone: the engine counts as closed and opens afresh.
    this->mEngine->open();
    Script failing;
    failing.reply = Script::Reply::OVERSIZED_LENGTH;
    failing.applies = Script::instruction(0x20, 0x15);
    failing.times = 1;
    this->mCard.setScript(failing);
    expectThrowWithText<InvalidDataException>([&] { this->mEngine->close(); },
                                              "apdu length exceeds max payload size");
    this->expectNothingLeftOnTheCard();

    this->mEngine->open();
    EXPECT_TRUE(this->mCard.exchangeFileExists());
    this->mCard.clearRecord();
    this->mEngine->close();
    EXPECT_EQ(std::vector<Bytes>{Card::EJECT_ICC}, this->mCard.commands());
    this->expectNothingLeftOnTheCard();
}

TYPED_TEST(MicroSDEngineTest, OversizedApduWritesNothing)
{
    this->mEngine->open();
    const cardsim::Record before = this->mCard.record();
    // 4 header bytes, 3 extended Lc bytes and the data: one byte too many.
    const std::size_t dataSize = TypeParam::MAX_PAYLOAD + 1 - 7;
    ByteString tooLong{0x80, 0x10, 0x00, 0x00, 0x00, static_cast<Byte>(dataSize >> 8),
                       static_cast<Byte>(dataSize)};
    tooLong.append(dataSize, 0xAB);
    expectThrowWithText<LengthException>(
        [&] { this->mEngine->transceive(CommandApdu(tooLong)); },
        "payload length (" + std::to_string(TypeParam::MAX_PAYLOAD + 1) + ") is to big. maximum is "
            + std::to_string(TypeParam::MAX_PAYLOAD));
    EXPECT_EQ(before.blockWrites, this->mCard.record().blockWrites);
    EXPECT_FALSE(this->mEngine->isClosed());
}

TYPED_TEST(MicroSDEngineTest, CardPulledDuringAnExchangeLeavesNothingBehind)
{
    this->mEngine->open();
    Script pull;
    pull.reply = Script::Reply::PULL_CARD;
    this->mCard.setScript(this->forCardCommands(pull));
    EXPECT_THROW(this->mEngine->transceive(selectApplication()), IOException);
    EXPECT_TRUE(this->mEngine->isClosed());
    this->mEngine->close();   // nothing to do: the file went with the card
    this->mCard.reinsert();
    this->expectNothingLeftOnTheCard();
    // Back in, the card is opened afresh.
    EXPECT_EQ((ByteString{0x90, 0x00}), serialized(this->mEngine->transceive(selectApplication())));
}

TYPED_TEST(MicroSDEngineTest, ExchangeOnAClosedEngineIsRefused)
{
    typename TypeParam::Engine::CommandBlock command(selectApplication());
    typename TypeParam::Engine::ResponseBlock response;
    expectThrowWithText<InvalidStateException>([&] { this->mEngine->writeRead(command, response); },
                                               TypeParam::CLOSED);
    EXPECT_EQ(0u, this->mCard.record().blockWrites);
}

TYPED_TEST(MicroSDEngineTest, TwoThreadsOnOneEngineAreSerialised)
{
    this->mEngine->open();
    this->mEngine->transceive(selectApplication());
    std::atomic<int> good{0};
    auto work = [&](std::size_t n) {
        for (int i = 0; i < 100; ++i)
            if (serialized(this->mEngine->transceive(answerOf(n))).size() == n + 2)
                ++good;
    };
    std::thread a(work, 10);
    std::thread b(work, 3000);
    a.join();
    b.join();
    EXPECT_EQ(200, good.load());
    EXPECT_EQ(0u, this->mCard.record().overlaps);
    EXPECT_EQ(0u, this->mCard.record().misaligned);
}

TYPED_TEST(MicroSDEngineTest, TransactionLockHoldsOffOtherThreads)
{
    this->mEngine->open();
    this->mEngine->setTransactionLock();
    auto other = std::async(std::launch::async, [&] { this->mEngine->transceive(answerOf(1)); });
    ASSERT_TRUE(this->mEngine->waitForLockWaiters(1));
    // The holder's own exchange proceeds while the other thread waits.
    this->mEngine->transceive(selectApplication());
    EXPECT_EQ(1u, this->countOf(bytesOf(selectApplication())));
    EXPECT_EQ(0u, this->countOf(bytesOf(answerOf(1))));
    this->mEngine->unsetTransactionLock();
    ASSERT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(10)));
    other.get();
    EXPECT_EQ(1u, this->countOf(bytesOf(answerOf(1))));
    expectThrowWithText<InvalidStateException>([&] { this->mEngine->unsetTransactionLock(); },
                                               "engine lock is not held");
}

TYPED_TEST(MicroSDEngineTest, DestroyingAnOpenEngineEjectsAndLeavesNoThread)
{
    this->mEngine.reset();
    const NewThreads threads;
    this->mEngine = std::make_unique<enginetest::Watched<typename TypeParam::Engine>>(this->mCard.basePath());
    // A failed open first: it must not leave a thread or a file behind either.
    Script plain;
    plain.reply = Script::Reply::NONE;
    plain.times = 1;
    this->mCard.setScript(plain);
    EXPECT_THROW(this->mEngine->open(), SmartcardAbsentExcepion);
    EXPECT_FALSE(this->mCard.exchangeDirectoryExists());
    this->mEngine->open();
    EXPECT_TRUE(this->mCard.exchangeFileExists());
    this->mEngine.reset();
    EXPECT_EQ(Card::EJECT_ICC, this->mCard.commands().back());
    EXPECT_FALSE(this->mCard.exchangeDirectoryExists());
    EXPECT_EQ(0u, threads.waitForCount(0));
}

TYPED_TEST(MicroSDEngineTest, ResetAndGetAtrMayRunOnTwoThreads)
{
    // The cached answer to reset is replaced under a lock of its own.
    const ByteString expected = bytes(cardsim::Iso7816Chip::defaultAtr());
    this->mEngine->open();
    std::atomic<int> good{0};
    std::thread resetter([&] {
        for (int i = 0; i < 50; ++i)
            if (this->mEngine->reset().serialize() == expected)
                ++good;
    });
    for (int i = 0; i < 50; ++i)
        if (this->mEngine->getAtr().serialize() == expected)
            ++good;
    resetter.join();
    EXPECT_EQ(100, good.load());
}
