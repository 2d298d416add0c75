// The V1 engine end to end: the real exchange file over the platform's file
// layer, with the simulated V1 card behind the medium hook.

#include <Smartcard/MicroSDV1Engine.h>
#include <Smartcard/SmartcardException.h>

#include <cardsim/V1Card.h>

#include <platform/testing/ManualClock.h>

#include "support/ChipCommands.h"
#include "support/ExpectThrow.h"
#include "support/StillWallClock.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <atomic>
#include <thread>
#include <vector>

using namespace kestrova;
using namespace kestrova::Smartcard;
using iso7816::CommandApdu;
using iso7816::ResponseApdu;
using cardsim::Bytes;
using cardsim::T1Card;
using cardsim::V1Card;
using cardsim::V1Script;
using chip_commands::answerOf;
using chip_commands::apdu;
using chip_commands::countingAnswer;
using chip_commands::selectApplication;

namespace {

template <class EDIT>
V1Script script(EDIT edit)
{
    V1Script s;
    edit(s);
    return s;
}

/// A well-formed APDU of exactly n bytes (n at least 5) that the chip
/// answers with 6D 00: an unknown instruction with n - 5 data bytes and Le.
CommandApdu apduOfSize(std::size_t n)
{
    Bytes b{0x00, 0xEE, 0x00, 0x00};
    if (n == 5)
        b.push_back(0x00);
    else
    {
        b.push_back(static_cast<std::uint8_t>(n - 5));
        b.insert(b.end(), n - 5, 0x42);
    }
    return apdu(b);
}

// A V1 card on drive V: that keeps its own sequence number.
class MicroSDV1EngineTest : public ::testing::Test
{
protected:
    explicit MicroSDV1EngineTest(std::uint32_t cardNumber = V1Card::DEFAULT_SEQUENCE_NUMBER)
        : mCard('V', std::make_shared<cardsim::Iso7816Chip>(), cardNumber)
    {
    }

    ByteString atrOfCard() const
    {
        const Bytes atr = mCard.atr();
        return ByteString(atr.begin(), atr.end());
    }

    Bytes exchangeFileBytes()
    {
        std::ifstream file(mCard.drive().hostPath(V1Card::exchangeFile()), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(file), {});
    }

    void expectNothingLeftOnTheCard()
    {
        EXPECT_TRUE(mEngine->isClosed());
        EXPECT_FALSE(mCard.exchangeDirectoryExists());
    }

    platform::testing::ManualClock mClock;   // the test thread's sleeps return at once
    StillWallClock mStillWallClock;          // the engine's standby detector
    V1Card mCard;
    std::unique_ptr<MicroSDV1Engine> mEngine = std::make_unique<MicroSDV1Engine>(mCard.basePath());
};

} // namespace

TEST_F(MicroSDV1EngineTest, OpensAFreshFileAndLeavesNothingBehind)
{
    mEngine->open();
    EXPECT_FALSE(mEngine->isClosed());
    const Bytes file = exchangeFileBytes();
    ASSERT_EQ(1024u, file.size());
    // Sector 0 as the engine prepared it; sector 1 as the card put it there.
    EXPECT_EQ(Bytes(512, 0x00), Bytes(file.begin(), file.begin() + 512));
    EXPECT_EQ(0xFF, file[512]);   // not ready: no block yet
    EXPECT_EQ((Bytes{0xFF, 0x11, 0x18, 0xF6}), Bytes(file.begin() + 960, file.begin() + 964));
    EXPECT_EQ(1u, mCard.record().preparations);
    expectThrowWithText<InvalidStateException>([&] { mEngine->open(); }, "already open");

    mEngine->close();
    expectNothingLeftOnTheCard();

    // An engine destroyed while open closes as well.
    mEngine->open();
    mEngine.reset();
    EXPECT_FALSE(mCard.exchangeDirectoryExists());
}

TEST_F(MicroSDV1EngineTest, WritesGoldenTransmitSectors)
{
    mEngine->open();
    EXPECT_EQ(atrOfCard(), mEngine->reset().serialize());

    // The last sector of the reset: the size request 00 C1 01 FA 3A with the
    // number 9 (card 7, reset 8): its sum is 0x81B + 0x1F8 + 9.
    Bytes golden(512, 0x00);
    const Bytes request{0x00, 0xC1, 0x01, 0xFA, 0x3A};
    std::copy(request.begin(), request.end(), golden.begin());
    const char pattern[] = "W:Kestrova_X_Dravo_2008";
    std::copy(pattern, pattern + 24, golden.begin() + 480);
    golden[507] = 9;
    golden[510] = 0x0A;
    golden[511] = 0x1A;
    const Bytes file = exchangeFileBytes();
    EXPECT_EQ(golden, Bytes(file.begin(), file.begin() + 512));
    EXPECT_EQ((std::vector<std::uint32_t>{8, 9}), mCard.record().sequenceNumbers);
    EXPECT_EQ(1u, mCard.record().resets);
}

TEST_F(MicroSDV1EngineTest, ExchangesApdusAroundTheChainingLimit)
{
    const struct
    {
        std::size_t size;
        std::size_t blocks;   // T=1 blocks the card takes for it
    } cases[] = {
        {5, 1},
        {250, 1},     // one information field exactly
        {251, 3},     // size request, then two chained pieces
    };
    mEngine->open();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.size);
        const std::size_t before = mCard.blocksReceived().size();
        const CommandApdu command = apduOfSize(c.size);
        ASSERT_EQ(c.size, command.serialize().size());
        EXPECT_EQ((ByteString{0x6D, 0x00}), mEngine->transceive(command).serialize());
        EXPECT_EQ(c.blocks, mCard.blocksReceived().size() - before);
        const Bytes last = mCard.commands().back();
        const ByteString taken(last.begin(), last.end());
        EXPECT_EQ(command.serialize(), taken);
    }
    EXPECT_EQ(0u, mClock.sleepCalls());
}

TEST_F(MicroSDV1EngineTest, CollectsAChainedAnswerAndRidesOutProtocolFaults)
{
    mEngine->open();
    EXPECT_EQ((ByteString{0x90, 0x00}), mEngine->transceive(selectApplication()).serialize());

    // The card cuts 600 bytes into pieces of its default 32-byte field.
    EXPECT_EQ(countingAnswer(600), mEngine->transceive(answerOf(600)).serialize());
    EXPECT_GT(mCard.blocksSent().size(), 19u);

    // An error block that makes the engine send its block once more, then
    // a waiting-time request.
    mCard.addT1Fault(T1Card::Fault::errorBlock(1));
    mCard.addT1Fault(T1Card::Fault::waitingTimeRequest(3));
    const std::size_t before = mCard.blocksReceived().size();
    EXPECT_EQ(countingAnswer(3), mEngine->transceive(answerOf(3)).serialize());
    // The I-block, the I-block again, the waiting-time response.
    EXPECT_EQ(3u, mCard.blocksReceived().size() - before);
}

TEST_F(MicroSDV1EngineTest, WaitsForACardThatIsNotReadyYet)
{
    mEngine->open();
    mCard.setScript(script([](V1Script& s) { s.notReadyReads = 3; }));
    mCard.clearRecord();
    EXPECT_EQ((ByteString{0x90, 0x00}), mEngine->transceive(selectApplication()).serialize());
    EXPECT_EQ(3u, mCard.record().notReadyReads);
    EXPECT_EQ(3u, mClock.sleepCalls());
    EXPECT_EQ(60u, mClock.sleptMilliseconds());
}

TEST_F(MicroSDV1EngineTest, GivesUpOnACardThatNeverGetsReadyAtTheT1Deadline)
{
    mEngine->open();
    mCard.setScript(script([](V1Script& s) { s.notReadyReads = V1Script::ENDLESS; }));
    expectThrowWithText<TimeoutException>([&] { mEngine->transceive(selectApplication()); },
                                          "T=1 transceive timeout expired");
    // 12.5 s in polls of 20 ms.
    EXPECT_EQ(625u, mClock.sleepCalls());
    EXPECT_EQ(12500u, mClock.sleptMilliseconds());

    // A silent T=1 machine shows as "not ready" the same way.
    mCard.clearScript();
    mCard.addT1Fault(T1Card::Fault::silence());
    expectThrowWithText<TimeoutException>([&] { mEngine->transceive(selectApplication()); },
                                          "T=1 transceive timeout expired");
    EXPECT_EQ(1250u, mClock.sleepCalls());
}

TEST_F(MicroSDV1EngineTest, ResetsThroughAClosedEngineOneSectorAtATime)
{
    EXPECT_EQ(atrOfCard(), mEngine->reset().serialize());
    expectNothingLeftOnTheCard();
    const cardsim::V1Record record = mCard.record();
    // Reset sector, answer read, size request, size answer read: each
    // opened, identified and closed on its own.
    EXPECT_EQ(4u, record.preparations);
    EXPECT_EQ(1u, record.resets);
    EXPECT_EQ((std::vector<std::uint32_t>{8, 9}), record.sequenceNumbers);
    EXPECT_EQ(250, mCard.blocksReceived().back()[3]);

    // The card kept its number across the deleted files.
    EXPECT_EQ((ByteString{0x90, 0x00}), mEngine->transceive(selectApplication()).serialize());
    EXPECT_EQ(10u, mCard.record().sequenceNumbers.back());
    expectNothingLeftOnTheCard();
}

TEST_F(MicroSDV1EngineTest, SynchronisingReadsTakeTheFirstValidSectorOthersTheirOwnNumber)
{
    mEngine->open();
    mEngine->transceive(selectApplication());   // answered with 8 in sector 1

    // From now on the card answers in sector 2 and leaves sector 1 as it is.
    mCard.setScript(script([](V1Script& s) { s.answerSector = 2; s.keepEarlierSectors = true; }));
    EXPECT_EQ((ByteString{0x90, 0x00}), mEngine->transceive(selectApplication()).serialize());
    // A synchronising read adopts the 8 of sector 1 and looks no further.
    EXPECT_EQ(atrOfCard(), mEngine->getAtr().serialize());
    EXPECT_EQ((ByteString{0x90, 0x00}), mEngine->transceive(selectApplication()).serialize());
    EXPECT_EQ((std::vector<std::uint32_t>{8, 9, 9}), mCard.record().sequenceNumbers);
}

TEST_F(MicroSDV1EngineTest, FailsARoundTripWhoseAnswerCarriesAnotherNumber)
{
    mEngine->open();
    mCard.setScript(script([](V1Script& s) { s.staleSequenceNumber = true; }));
    expectThrowWithText<IOException>([&] { mEngine->transceive(selectApplication()); },
                                     "no valid comm block received");
    EXPECT_EQ(0u, mClock.sleepCalls());
    EXPECT_FALSE(mEngine->isClosed());
}

TEST_F(MicroSDV1EngineTest, FindsTheCardsSectorWhereverItLies)
{
    const struct
    {
        const char* name;
        V1Script script;
    } cases[] = {
        {"later sector", script([](V1Script& s) { s.answerSector = 3; })},
        {"partial sector after it", script([](V1Script& s) { s.partialSectorBytes = 100; })},
        {"later sector, partial after it", script([](V1Script& s) { s.answerSector = 2; s.partialSectorBytes = 511; })},
        {"stale number, synchronising", script([](V1Script& s) { s.staleSequenceNumber = true; })},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mCard.setScript(c.script);
        EXPECT_NO_THROW(mEngine->identifyCard());
        EXPECT_EQ(atrOfCard(), mEngine->getAtr().serialize());
        expectNothingLeftOnTheCard();
    }
    mCard.setScript(script([](V1Script& s) { s.answerSector = 4; }));
    EXPECT_EQ((ByteString{0x90, 0x00}), mEngine->transceive(selectApplication()).serialize());
}

TEST_F(MicroSDV1EngineTest, RefusesToIdentifyWithoutAValidSectorOrWithAnotherPps)
{
    const struct
    {
        const char* name;
        V1Script script;
        const char* text;
    } cases[] = {
        {"wrong PPS", script([](V1Script& s) { s.pps = {0xFF, 0x10, 0x18, 0xF7}; }),
         "identifying card failed. unexpected pps: 'ff1018f7')"},
        {"bad checksum", script([](V1Script& s) { s.badChecksum = true; }),
         "identifing card failed ('no valid comm block received')"},
        // Scanned up to the partial sector, which is not read.
        {"bad checksum, partial sector", script([](V1Script& s) { s.badChecksum = true; s.partialSectorBytes = 300; }),
         "identifing card failed ('no valid comm block received')"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mCard.setScript(c.script);
        expectThrowWithText<SmartcardAbsentExcepion>([&] { mEngine->open(); }, c.text);
        expectNothingLeftOnTheCard();
        expectThrowWithText<SmartcardAbsentExcepion>([&] { mEngine->identifyCard(); }, c.text);
        expectThrowWithText<SmartcardAbsentExcepion>([&] { mEngine->transceive(selectApplication()); },
                                                     c.text);
        expectNothingLeftOnTheCard();
    }
    EXPECT_TRUE(mCard.record().sequenceNumbers.empty());
    EXPECT_EQ(0u, mCard.record().misaligned);
}

// A card whose number is about to wrap.
class MicroSDV1EngineWrapTest : public MicroSDV1EngineTest
{
protected:
    MicroSDV1EngineWrapTest() : MicroSDV1EngineTest(0xFFFFFFFE) {}
};

TEST_F(MicroSDV1EngineWrapTest, AdoptsTheCardsNumberAndWrapsAfterTheLargest)
{
    // Not the engine's own starting number 7: identification adopts it.
    mEngine->open();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ((ByteString{0x90, 0x00}), mEngine->transceive(selectApplication()).serialize());
    EXPECT_EQ((std::vector<std::uint32_t>{0xFFFFFFFF, 0, 1}), mCard.record().sequenceNumbers);
}

TEST_F(MicroSDV1EngineTest, SerialisesExchangesFromSeveralThreads)
{
    mEngine->open();
    mEngine->transceive(selectApplication());   // number 8
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
            {
                try
                {
                    if (mEngine->transceive(answerOf(40)).serialize() != countingAnswer(40))
                        ++failures;
                }
                catch (...)
                {
                    ++failures;
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
    const std::vector<std::uint32_t> numbers = mCard.record().sequenceNumbers;
    ASSERT_EQ(81u, numbers.size());   // two blocks per answer of 40 bytes
    for (std::size_t i = 0; i < numbers.size(); ++i)
        EXPECT_EQ(8 + i, numbers[i]);
    EXPECT_EQ(0u, mCard.record().misaligned);
}
