// The internal reader end to end: the real reader, connection and engines
// of every generation against simulated cards in drive E:, and its device
// names over a drive table.

#include "IdleInternalReader.h"

#include <kestrova/Exception.h>

#include <platform/Drives.h>
#include <platform/testing/ManualClock.h>

#include "Foundation/LogLines.h"
#include "support/ChipCommands.h"
#include "support/ExpectThrow.h"
#include "support/LogCapture.h"
#include "support/ThreadCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace kestrova;
using namespace kestrova::Smartcard;
using namespace internal_reader_testing;
using cardsim::Bytes;
using cardsim::Card;
using cardsim::Generation;
using chip_commands::selectApplication;
using chip_commands::selectApplicationBytes;
using kestrova::windows::pcsc::Configurator;
using kestrova::windows::pcsc::InternalReader;
using testing_logs::loggedAt;

namespace {

// Valid answers to reset that no simulated card gives: TS 3B, T0 without
// interface characters, then the historical characters.
const char* const FORCED_ATR = "3B00";
const ByteString FORCED_ATR_BYTES{0x3B, 0x00};
const char* const OTHER_FORCED_ATR = "3B021122";
const ByteString OTHER_FORCED_ATR_BYTES{0x3B, 0x02, 0x11, 0x22};

const char* nameOf(Generation generation)
{
    return generation == Generation::V1 ? "V1" : generation == Generation::V2 ? "V2" : "V4";
}

/// The calls that need a live connection, each refused the same way.
void expectEveryCardCallRefused(InternalReader& reader)
{
    expectThrowWithText<Exception>([&] { reader.disconnect(); }, "not connected");
    expectThrowWithText<Exception>([&] { reader.reset(); }, "not connected");
    expectThrowWithText<Exception>([&] { reader.transceive(selectApplication()); }, "not connected");
}

} // namespace

using InternalReaderTest = IdleInternalReaderTest;

TEST_F(InternalReaderTest, ConnectsExchangesAndDisconnectsEveryGeneration)
{
    platform::testing::ManualClock clock;   // the engines' polls return at once
    const testing_threads::NewThreads threads;
    for (Generation generation : {Generation::V1, Generation::V2, Generation::V4})
    {
        SCOPED_TRACE(nameOf(generation));
        SimulatedCard& card = insert(generation);
        EXPECT_EQ(cardAtr(), mReader->connect(card.config()).serialize());
        EXPECT_TRUE(card.exchangeDirectoryExists()) << "the connection keeps the card open";
        EXPECT_TRUE(mReader->isConnected());
        EXPECT_EQ((ByteString{0x90, 0x00}), mReader->transceive(selectApplication()).serialize());
        EXPECT_EQ(cardAtr(), mReader->reset().serialize());
        const SmartcardReader::SlotStatus status = mReader->getSlotStatus();
        EXPECT_EQ(CARD_STATE_PRESENT, status.getCardState());
        EXPECT_EQ(cardAtr(), status.getAtr().serialize());

        mReader->disconnect();
        EXPECT_FALSE(card.exchangeDirectoryExists());
        EXPECT_FALSE(mReader->isConnected());
        expectEveryCardCallRefused(*mReader);
        expectThrowWithText<NullPointerException>([&] { mReader->getSlotStatus(); }, "reader is null");
        EXPECT_EQ(0u, threads.waitForCount(0)) << "the engine's threads have ended";
    }
}

TEST_F(InternalReaderTest, EveryCallAsksTheCardAfresh)
{
    platform::testing::ManualClock clock;
    Card& card = insert(Generation::V4).blockCard();
    mReader->connect(mCard->config());
    const auto commandsOf = [&card](const std::function<void()>& call) {
        card.clearRecord();
        call();
        return card.commands();
    };
    EXPECT_EQ(std::vector<Bytes>{Card::GET_STATUS}, commandsOf([&] { mReader->isConnected(); }));
    // The handler's own test aside, a transmit probes the card twice.
    EXPECT_EQ((std::vector<Bytes>{Card::GET_STATUS, Card::GET_STATUS, selectApplicationBytes()}),
              commandsOf([&] { mReader->transceive(selectApplication()); }));
    EXPECT_EQ((std::vector<Bytes>{Card::GET_STATUS, Card::GET_STATUS, Card::REQUEST_ICC}),
              commandsOf([&] { mReader->reset(); }));
    EXPECT_EQ((std::vector<Bytes>{Card::GET_STATUS, Card::GET_STATUS, Card::EJECT_ICC}),
              commandsOf([&] { mReader->disconnect(); }));
}

TEST_F(InternalReaderTest, RefusesASecondConnectionAndUnknownConfigurations)
{
    platform::testing::ManualClock clock;
    LogCapture capture(PRIO_DEBUG);
    expectThrowWithText<NullPointerException>([&] { mReader->getSlotStatus(); }, "reader is null");
    EXPECT_TRUE(loggedAt(capture, "Debug", "NullPointerException: reader is null"));

    SimulatedCard& card = insert(Generation::V4);
    for (const std::shared_ptr<ReaderConfig>& config :
         {std::shared_ptr<ReaderConfig>(), std::make_shared<ReaderConfig>("E:\\")})
    {
        expectThrowWithText<InvalidParameterException>([&] { mReader->connect(config); },
                                                       "unexpected reader configuration type");
    }
    EXPECT_TRUE(loggedAt(capture, "Debug",
                         "kestrova::InvalidParameterException: unexpected reader configuration type"));
    EXPECT_FALSE(card.exchangeDirectoryExists());

    mReader->connect(card.config());
    expectThrowWithText<Exception>([&] { mReader->connect(card.config()); }, "already connected");
    EXPECT_TRUE(loggedAt(capture, "Error", "Exception: already connected"));
    EXPECT_EQ((ByteString{0x90, 0x00}), mReader->transceive(selectApplication()).serialize())
        << "the first connection is untouched";
}

TEST_F(InternalReaderTest, APulledCardIsFoundGoneAndConnectsAgainOnceBack)
{
    platform::testing::ManualClock clock;
    LogCapture capture(PRIO_DEBUG);
    SimulatedCard& card = insert(Generation::V4);
    mReader->connect(card.config());
    card.blockCard().pull();
    EXPECT_FALSE(mReader->isConnected());
    expectEveryCardCallRefused(*mReader);
    EXPECT_EQ(CARD_STATE_ABSENT, mReader->getSlotStatus().getCardState());

    // The engine cannot even create its exchange file on the empty drive.
    expectThrowWithText<InvalidHandleException>([&] { mReader->connect(card.config()); },
                                                "SdxFile could not be openend ('Path not found')");
    EXPECT_TRUE(loggedAt(capture, "Error",
                         "connect to smartcard failed (kestrova::Exception: "
                         "'SdxFile could not be openend ('Path not found')')"));
    EXPECT_FALSE(mReader->isConnected());

    card.blockCard().reinsert();
    EXPECT_EQ(cardAtr(), mReader->connect(card.config()).serialize());
    EXPECT_EQ((ByteString{0x90, 0x00}), mReader->transceive(selectApplication()).serialize());
    mReader->disconnect();
    EXPECT_FALSE(card.exchangeDirectoryExists());
}

// A connect that fails once it has built the reader, in the card's connect
// or in its reset, keeps that reader: the slot status still answers.
TEST_F(InternalReaderTest, AFailedConnectLeavesItsNewReaderInPlace)
{
    platform::testing::ManualClock clock;
    const auto pullOnSecondReset = [](Card& card) {
        // The first reset is the new reader's own, the second the connection's.
        auto resets = std::make_shared<int>(0);
        cardsim::Script script;
        script.reply = cardsim::Script::Reply::PULL_CARD;
        script.applies = [resets](const Bytes& apdu) { return apdu == Card::REQUEST_ICC && ++*resets == 2; };
        card.setScript(script);
    };
    const struct
    {
        const char* name;
        std::function<void(Card&)> breakCard;
    } cases[] = {
        {"no card to connect to", [](Card& card) { card.pull(); }},
        {"card pulled during the connection's reset", pullOnSecondReset},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        makeIdle();
        Card& card = insert(Generation::V4).blockCard();
        expectThrowWithText<NullPointerException>([&] { mReader->getSlotStatus(); }, "reader is null");
        c.breakCard(card);
        EXPECT_THROW(mReader->connect(mCard->config()), Exception);
        SmartcardReader::SlotStatus status;
        EXPECT_NO_THROW(status = mReader->getSlotStatus());
        EXPECT_EQ(CARD_STATE_ABSENT, status.getCardState());
        EXPECT_FALSE(mReader->isConnected());
        card.reinsert();
    }
}

// Every exchange with the card, of every call, runs under the reader lock:
// while a command is with the card, no other thread can take the lock and
// with it disconnect, connect anew or free the connection in use.
TEST_F(InternalReaderTest, HoldsTheReaderLockThroughEveryExchangeWithTheCard)
{
    platform::testing::ManualClock clock;
    Card& card = insert(Generation::V4).blockCard();
    ReaderLockWatch watch(card, *mReader);
    const struct
    {
        const char* name;
        std::function<void()> call;
    } calls[] = {
        {"connect", [&] { mReader->connect(mCard->config()); }},
        {"isConnected", [&] { mReader->isConnected(); }},
        {"transceive", [&] { mReader->transceive(selectApplication()); }},
        {"reset", [&] { mReader->reset(); }},
        {"getSlotStatus", [&] { mReader->getSlotStatus(); }},
        {"disconnect", [&] { mReader->disconnect(); }},
        {"closeConnection",
         [&] {
             mReader->connect(mCard->config());
             mReader->closeConnection();
         }},
    };
    for (const auto& c : calls)
    {
        SCOPED_TRACE(c.name);
        watch.label(c.name);
        card.clearRecord();
        c.call();
        EXPECT_FALSE(card.commands().empty()) << "the call reached the card";
    }
    EXPECT_EQ(std::vector<std::string>{}, watch.unlocked());
}

TEST_F(InternalReaderTest, AForcedAnswerToResetCountsFromTheNextCallOn)
{
    platform::testing::ManualClock clock;
    SimulatedCard& card = insert(Generation::V4);
    Configurator& configurator = *Configurator::instance();
    const auto slotAtr = [this] { return mReader->getSlotStatus().getAtr().serialize(); };

    configurator.setForcedAtr(FORCED_ATR);
    EXPECT_EQ(FORCED_ATR_BYTES, mReader->connect(card.config()).serialize());
    EXPECT_EQ(FORCED_ATR_BYTES, mReader->reset().serialize());
    EXPECT_EQ(FORCED_ATR_BYTES, slotAtr());

    configurator.setForcedAtr(OTHER_FORCED_ATR);
    EXPECT_EQ(OTHER_FORCED_ATR_BYTES, mReader->reset().serialize());
    EXPECT_EQ(OTHER_FORCED_ATR_BYTES, slotAtr());

    configurator.setForcedAtr("");
    EXPECT_EQ(cardAtr(), mReader->reset().serialize());
    EXPECT_EQ(cardAtr(), slotAtr());

    // No card, no answer to reset, forced or not.
    configurator.setForcedAtr(FORCED_ATR);
    card.blockCard().pull();
    const SmartcardReader::SlotStatus absent = mReader->getSlotStatus();
    EXPECT_EQ(CARD_STATE_ABSENT, absent.getCardState());
    expectThrowWithText<NullPointerException>([&] { absent.getAtr(); }, "atr not set");
}

TEST_F(InternalReaderTest, ClosingAtShutDownLeavesNothingOnTheCard)
{
    platform::testing::ManualClock clock;
    const testing_threads::NewThreads threads;
    Card& card = insert(Generation::V4).blockCard();
    mReader->connect(mCard->config());
    card.clearRecord();
    mReader->closeConnection();
    EXPECT_EQ(std::vector<Bytes>{Card::EJECT_ICC}, card.commands()) << "no probe first";
    EXPECT_FALSE(card.exchangeDirectoryExists());
    EXPECT_EQ(0u, threads.waitForCount(0));
    EXPECT_FALSE(mReader->isConnected());
    expectThrowWithText<NullPointerException>([&] { mReader->getSlotStatus(); }, "reader is null");
    mReader->closeConnection();

    // A card pulled while connected leaves nothing to close.
    mReader->connect(mCard->config());
    card.pull();
    EXPECT_NO_THROW(mReader->closeConnection());
    card.reinsert();
    EXPECT_FALSE(card.exchangeDirectoryExists());
    EXPECT_EQ(0u, threads.waitForCount(0));
}

TEST_F(InternalReaderTest, CallsFromManyThreadsWhileTheCardComesAndGoes)
{
    // Handlers on several threads while another disconnects and connects
    // again: every call either works or reports the missing connection in
    // the library's own terms, and the card sees one exchange at a time.
    // The churn goes on until every handler has made its calls, however the
    // threads are scheduled.
    constexpr unsigned CALLS_EACH = 50;
    SimulatedCard& card = insert(Generation::V4);
    mReader->connect(card.config());
    std::atomic<bool> done{false};
    std::atomic<unsigned> failures{0};
    const std::function<void()> calls[] = {
        [&] { mReader->transceive(selectApplication()); },
        [&] { mReader->reset(); },
        [&] { mReader->getSlotStatus(); },
        [&] { mReader->isConnected(); },
    };
    std::vector<std::atomic<unsigned>> made(std::size(calls));
    std::vector<std::thread> handlers;
    for (std::size_t i = 0; i < std::size(calls); ++i)
        handlers.emplace_back([&done, &failures, &made, i, call = calls[i]] {
            while (!done.load())
            {
                try
                {
                    call();
                }
                catch (const Exception&)
                {
                    // Not connected at this moment: the expected outcome of a race.
                }
                catch (...)
                {
                    ++failures;
                }
                ++made[i];
            }
        });
    const auto allMade = [&made] {
        for (const std::atomic<unsigned>& count : made)
            if (count.load() < CALLS_EACH)
                return false;
        return true;
    };
    for (int cycle = 0; cycle < 4 || !allMade(); ++cycle)
    {
        mReader->disconnect();
        mReader->connect(card.config());
    }
    done.store(true);
    for (std::thread& handler : handlers)
        handler.join();
    EXPECT_EQ(0u, failures.load());
    EXPECT_EQ(0u, card.blockCard().record().overlaps);
    EXPECT_TRUE(mReader->isConnected());
}

TEST(InternalReaderDeviceNameTest, NamesOnlyRemovableDrivesWithAMedium)
{
    LogCapture capture(PRIO_DEBUG);
    platform::DriveTable::clear();
    const auto drive = [](UINT type, bool medium) {
        platform::Drive d;
        d.root = "/";   // exists, so a drive with a medium is ready
        d.type = type;
        d.mediumPresent = medium;
        return d;
    };
    // No A: and B: in the table: they are refused before the platform is
    // asked, or they would be "not present".
    platform::DriveTable::set('E', drive(DRIVE_REMOVABLE, true));
    platform::DriveTable::set('C', drive(DRIVE_FIXED, true));
    platform::DriveTable::set('F', drive(DRIVE_REMOVABLE, false));

    const struct
    {
        std::uint32_t index;
        bool physical;
        const char* name;        // or the failure's text
        const char* logLevel;    // of the failure's line; null when named
        const char* logLine;
    } cases[] = {
        {4, false, "E:\\", nullptr, nullptr},
        {3, true, "\\\\.\\PhysicalDrive3", nullptr, nullptr},
        {40, true, "\\\\.\\PhysicalDrive40", nullptr, nullptr},
        {0, false, "'a:' or 'b:' are not supported", "Warning",
         "InvalidParameterException: 'a:' or 'b:' are not supported"},
        {1, false, "'a:' or 'b:' are not supported", "Warning",
         "InvalidParameterException: 'a:' or 'b:' are not supported"},
        {6, false, "not present", "Debug", "InvalidDeviceException: not present"},
        {2, false, "not removeable", "Debug", "InvalidDeviceException: not removeable"},
        {5, false, "empty drive", "Debug", "InvalidDeviceException: empty drive"},
        {25, false, "not present", "Debug", "InvalidDeviceException: not present"},
        {26, false, "not present", "Debug", "InvalidDeviceException: not present"},
        // 36 is bit 4 of the drive mask and 'e' as a letter: no drive E:.
        {36, false, "not present", "Debug", "InvalidDeviceException: not present"},
        {260, false, "not present", "Debug", "InvalidDeviceException: not present"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.index) + (c.physical ? " physical" : ""));
        capture.clear();
        if (c.logLevel == nullptr)
        {
            EXPECT_EQ(c.name, InternalReader::buildDeviceName(c.index, c.physical));
            continue;
        }
        if (c.index < 2)
            expectThrowWithText<InvalidParameterException>(
                [&] { InternalReader::buildDeviceName(c.index, c.physical); }, c.name);
        else
            expectThrowWithText<InvalidDeviceException>(
                [&] { InternalReader::buildDeviceName(c.index, c.physical); }, c.name);
        EXPECT_TRUE(loggedAt(capture, c.logLevel, c.logLine));
    }
    platform::DriveTable::clear();
}
