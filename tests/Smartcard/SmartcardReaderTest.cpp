// The microSD reader: slot status values, reader configurations, and readers
// made by the factory, probed end to end against simulated cards of every
// generation and against a plain medium.

#include <Smartcard/MicroSDSmartcardReader.h>
#include <Smartcard/MicroSDSmartcardReaderImpl.h>
#include <Smartcard/ReaderFactory.h>
#include <Smartcard/SmartcardException.h>

#include <cardsim/Card.h>
#include <cardsim/TemporaryDrive.h>
#include <cardsim/V1Card.h>

#include <platform/testing/ManualClock.h>

#include "support/ChipCommands.h"
#include "support/ExpectThrow.h"
#include "support/LogCapture.h"
#include "support/RefusingMedium.h"
#include "support/StillWallClock.h"
#include "support/ThreadCount.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <typeinfo>

using namespace kestrova;
using namespace kestrova::Smartcard;
using iso7816::Atr;
using iso7816::CommandApdu;
using iso7816::ResponseApdu;
using cardsim::Card;
using Config = MicroSDSmartcardReader::MicroSDReaderConfig;
using SlotStatus = SmartcardReader::SlotStatus;
using chip_commands::bytes;
using testing_threads::NewThreads;

namespace {

Atr defaultAtr()
{
    return Atr::Create(bytes(cardsim::Iso7816Chip::defaultAtr()));
}

std::size_t entriesBelow(const std::string& hostDirectory)
{
    std::size_t n = 0;
    for (Poco::DirectoryIterator it(hostDirectory), end; it != end; ++it)
        ++n;
    return n;
}

enum class Probe { V1, V2, V4 };

std::shared_ptr<SmartcardReader> readerFor(Probe generation, const std::string& basePath)
{
    switch (generation)
    {
    case Probe::V1:
        return ReaderFactory::createReader(MicroSDSmartcardReader::MicroSDV1ReaderConfig(basePath));
    case Probe::V2:
        return ReaderFactory::createReader(MicroSDSmartcardReader::MicroSDV2ReaderConfig(basePath));
    case Probe::V4:
        break;
    }
    return ReaderFactory::createReader(MicroSDSmartcardReader::MicroSDV4ReaderConfig(basePath));
}

const char* nameOf(Probe generation)
{
    return generation == Probe::V1 ? "V1" : generation == Probe::V2 ? "V2" : "V4";
}

/// A drive with a card of one generation, or a plain medium.
class Medium
{
public:
    explicit Medium(std::optional<Probe> card)
    {
        if (!card)
            mPlain.emplace('E');
        else if (*card == Probe::V1)
            mV1Card.emplace('E');
        else
            mCard.emplace(*card == Probe::V2 ? cardsim::Generation::V2 : cardsim::Generation::V4, 'E');
    }

    cardsim::TemporaryDrive& drive()
    {
        return mPlain ? *mPlain : mV1Card ? mV1Card->drive() : mCard->drive();
    }
    /// The commands that reached the chip.
    std::vector<cardsim::Bytes> chipCommands() const
    {
        return mV1Card ? mV1Card->commands() : mCard ? mCard->commands() : std::vector<cardsim::Bytes>{};
    }
    /// Resets of the chip: REQUEST ICC, or the V1 reset sector.
    std::uint64_t resets() const
    {
        return mV1Card ? mV1Card->record().resets : mCard ? mCard->count(Card::REQUEST_ICC) : 0;
    }
    /// The medium's own hook: the card's firmware, or none.
    std::shared_ptr<platform::MediumHook> mediumHook() const
    {
        return mV1Card ? mV1Card->mediumHook() : mCard ? mCard->mediumHook() : nullptr;
    }
    /// Sectors or blocks that the card took from its exchange file.
    std::uint64_t blocksTaken() const
    {
        if (mV1Card)
            return mV1Card->record().sequenceNumbers.size() + mV1Card->record().resets;
        return mCard ? mCard->record().blockWrites : 0;
    }

private:
    std::optional<cardsim::TemporaryDrive> mPlain;
    std::optional<cardsim::V1Card> mV1Card;
    std::optional<Card> mCard;
};

/// An engine that fails as the test tells it; for what the reader makes of
/// failures that no simulated card can produce.
class FailingEngine : public MicroSDEngine
{
public:
    std::function<void()> mResetFailure = [] {};
    std::function<void()> mIdentifyFailure = [] {};
    std::function<void()> mAtrFailure = [] {};

    void close() override {}
    bool isClosed() const override { return true; }
    void setTransactionLock() override {}
    void unsetTransactionLock() override {}
    void open() override {}
    void identifyCard() override { mIdentifyFailure(); }
    Atr reset() override
    {
        mResetFailure();
        return defaultAtr();
    }
    Atr getAtr() override
    {
        mAtrFailure();
        return defaultAtr();
    }
    ResponseApdu transceive(const CommandApdu&) override { throw std::logic_error("not used"); }
};

} // namespace

TEST(SlotStatusTest, EveryCopyOwnsItsAnswerToReset)
{
    std::optional<SlotStatus> present(SlotStatus{defaultAtr()});
    SlotStatus copy(*present);
    SlotStatus assigned;
    assigned = *present;
    present.reset();
    for (const SlotStatus* status : {&copy, &assigned})
    {
        EXPECT_EQ(CARD_STATE_PRESENT, status->getCardState());
        EXPECT_EQ(defaultAtr().serialize(), status->getAtr().serialize());
    }

    SlotStatus absent;
    SlotStatus absentCopy(absent);
    assigned = absentCopy;
    for (const SlotStatus* status : {&absent, &absentCopy, &assigned})
    {
        EXPECT_EQ(CARD_STATE_ABSENT, status->getCardState());
        expectThrowWithText<NullPointerException>([&] { status->getAtr(); }, "atr not set");
    }
    EXPECT_EQ(1u, static_cast<unsigned>(CARD_STATE_ABSENT));
    EXPECT_EQ(0u, static_cast<unsigned>(CARD_STATE_PRESENT));
}

TEST(MicroSDReaderConfigTest, TakesDirectoriesOnly)
{
    LogCapture capture(PRIO_DEBUG);
    for (const char* path : {"E:\\", "E:\\cards\\", "E:/cards/"})
    {
        SCOPED_TRACE(path);
        const MicroSDSmartcardReader::MicroSDV4ReaderConfig config(path);
        EXPECT_EQ(path, config.getMicroSdBasePath());
        EXPECT_TRUE(capture.contains(std::string("microsd reader config base sd card path = '") + path + "'"));
    }
    const std::function<void(const std::string&)> makers[] = {
        [](const std::string& p) { Config{p}; },
        [](const std::string& p) { MicroSDSmartcardReader::MicroSDV1ReaderConfig{p}; },
        [](const std::string& p) { MicroSDSmartcardReader::MicroSDV2ReaderConfig{p}; },
        [](const std::string& p) { MicroSDSmartcardReader::MicroSDV4ReaderConfig{p}; },
    };
    for (const auto& make : makers)
        for (const char* path : {"E:\\cards", "E:\\.sdxV4\\.ksmstrxV4.sdx"})
        {
            SCOPED_TRACE(path);
            expectThrowWithText<InvalidParameterException>([&] { make(path); },
                                                           "microSdBasePath has to be a directory");
        }
    // The generation is the configuration's class.
    const std::shared_ptr<Config> config =
        std::make_shared<MicroSDSmartcardReader::MicroSDV2ReaderConfig>("F:\\");
    EXPECT_NE(nullptr, dynamic_cast<MicroSDSmartcardReader::MicroSDV2ReaderConfig*>(config.get()));
    EXPECT_EQ(nullptr, dynamic_cast<MicroSDSmartcardReader::MicroSDV4ReaderConfig*>(config.get()));
}

// What the card detection does for every new drive: build a reader of one
// generation, read its slot status, drop the reader.
TEST(ReaderProbeTest, OnlyTheMatchingGenerationFindsTheCardAndNothingStaysBehind)
{
    platform::testing::ManualClock clock;   // a V1 engine's polls return at once
    const StillWallClock stillWallClock;    // the engines' standby detectors
    // A first probe starts what lives for the whole process (logging, POCO's
    // own threads), so that the count below sees only the probes' threads.
    {
        cardsim::TemporaryDrive warmUp('G');
        readerFor(Probe::V4, warmUp.basePath())->getSlotStatus();
    }
    const NewThreads threads;

    const std::optional<Probe> media[] = {Probe::V1, Probe::V2, Probe::V4, std::nullopt};
    for (const std::optional<Probe>& card : media)
        for (const Probe generation : {Probe::V1, Probe::V2, Probe::V4})
        {
            SCOPED_TRACE(std::string(card ? nameOf(*card) : "no") + " card, " + nameOf(generation)
                         + " probe");
            Medium medium(card);
            const bool matching = card == generation;

            LogCapture capture(PRIO_DEBUG);
            std::shared_ptr<SmartcardReader> reader = readerFor(generation, medium.drive().basePath());
            EXPECT_EQ(!matching, capture.contains("asuming no card inserted"));
            const SlotStatus status = reader->getSlotStatus();
            reader.reset();

            if (matching)
            {
                ASSERT_EQ(CARD_STATE_PRESENT, status.getCardState());
                EXPECT_EQ(defaultAtr().serialize(), status.getAtr().serialize());
                EXPECT_EQ(1u, medium.resets());
            }
            else
            {
                EXPECT_EQ(CARD_STATE_ABSENT, status.getCardState());
                EXPECT_EQ(0u, medium.blocksTaken());
            }
            // Only the probe of the card's own generation speaks to its chip.
            EXPECT_EQ(matching, !medium.chipCommands().empty() || medium.resets() != 0);
            EXPECT_EQ(0u, entriesBelow(medium.drive().hostRoot()));
            EXPECT_EQ(0u, threads.waitForCount(0));
        }
}

// The probe's slot status tells a card that could not be reached (no
// exchange file) from an absent one; the slot status of every other caller
// does not.
TEST(ReaderSlotStatusTest, FailuresOfTheLibraryAreAnAbsentCardOthersPass)
{
    const std::type_info* const absent = nullptr;
    const struct
    {
        const char* name;
        std::function<void()> failure;
        const std::type_info* passes;        // getSlotStatus
        const std::type_info* probePasses;   // probeSlotStatus
    } cases[] = {
        {"no card answers", [] { throw SmartcardAbsentExcepion("identifying card failed"); }, absent, absent},
        {"file error", [] { throw IOException("read failed"); }, absent, absent},
        {"no exchange file", [] { throw InvalidHandleException("SdxFile could not be openend"); }, absent,
         &typeid(InvalidHandleException)},
        {"timeout", [] { throw TimeoutException("timeout"); }, absent, absent},
        {"malformed answer", [] { throw InvalidDataException("invalid atr"); }, absent, absent},
        {"internal error", [] { throw InternalErrorException("internal"); }, absent, absent},
        {"POCO failure", [] { throw Poco::IOException("poco"); }, &typeid(Poco::IOException),
         &typeid(Poco::IOException)},
        {"standard failure", [] { throw std::runtime_error("std"); }, &typeid(std::runtime_error),
         &typeid(std::runtime_error)},
        {"out of memory", [] { throw std::bad_alloc(); }, &typeid(std::bad_alloc), &typeid(std::bad_alloc)},
    };
    const auto expectOutcome = [](const std::function<SlotStatus()>& read, const std::type_info* passes) {
        try
        {
            const SlotStatus status = read();
            EXPECT_EQ(nullptr, passes) << "the failure did not reach the caller";
            EXPECT_EQ(CARD_STATE_ABSENT, status.getCardState());
        }
        catch (const std::exception& e)
        {
            ASSERT_NE(nullptr, passes) << "not turned into the absent status: " << e.what();
            EXPECT_EQ(*passes, typeid(e));
        }
    };
    for (const auto& c : cases)
        for (const bool duringIdentification : {true, false})
        {
            SCOPED_TRACE(std::string(c.name) + (duringIdentification ? " identifying" : " reading atr"));
            auto engine = std::make_shared<FailingEngine>();
            MicroSDSmartcardReaderImpl reader(engine);
            (duringIdentification ? engine->mIdentifyFailure : engine->mAtrFailure) = c.failure;
            {
                SCOPED_TRACE("slot status");
                expectOutcome([&] { return reader.getSlotStatus(); }, c.passes);
            }
            {
                SCOPED_TRACE("probe's slot status");
                expectOutcome([&] { return reader.probeSlotStatus(); }, c.probePasses);
            }
        }
}

TEST(ReaderConstructionTest, OnlyFailuresOutsideTheLibraryStopIt)
{
    auto engine = std::make_shared<FailingEngine>();
    engine->mResetFailure = [] { throw IOException("read failed"); };
    LogCapture capture(PRIO_DEBUG);
    MicroSDSmartcardReaderImpl built(engine);
    EXPECT_TRUE(capture.contains("asuming no card inserted"));
    EXPECT_FALSE(capture.contains("read failed"));

    engine->mResetFailure = [] { throw Poco::IOException("poco"); };
    EXPECT_THROW(MicroSDSmartcardReaderImpl{engine}, Poco::IOException);
    expectThrowWithText<NullPointerException>([] { MicroSDSmartcardReaderImpl{nullptr}; },
                                              "micro sd engine is null");
    expectThrowWithText<NotSupportedException>([&] { built.connectToReader(); }, "");
}

// A V4 card behind a reader that the factory made.
class ReaderWithCardTest : public ::testing::Test
{
protected:
    platform::testing::ManualClock mClock;
    StillWallClock mStillWallClock;   // the engine's standby detector
    Card mCard{cardsim::Generation::V4, 'E'};
    std::shared_ptr<SmartcardReader> mReader = readerFor(Probe::V4, mCard.basePath());
};

TEST_F(ReaderWithCardTest, OneConnectionAtATime)
{
    auto first = mReader->connectToSmartcard();
    LogCapture capture(PRIO_DEBUG);
    expectThrowWithText<InvalidStateException>([&] { mReader->connectToSmartcard(); },
                                               "already connected to smart card");
    EXPECT_TRUE(capture.contains("kestrova::InvalidStateException: already connected to smart card"));
    // The slot status is read over the connection's open engine.
    mCard.clearRecord();
    EXPECT_EQ(CARD_STATE_PRESENT, mReader->getSlotStatus().getCardState());
    EXPECT_EQ(std::vector<cardsim::Bytes>{Card::GET_STATUS}, mCard.commands());
    EXPECT_FALSE(first->isClosed());

    first->close();
    EXPECT_FALSE(mCard.exchangeDirectoryExists());
    auto second = mReader->connectToSmartcard();
    EXPECT_TRUE(mCard.exchangeFileExists());
    second.reset();
    EXPECT_FALSE(mCard.exchangeDirectoryExists());
}

TEST_F(ReaderWithCardTest, CardPulledAndPutBackBetweenTwoCalls)
{
    auto connection = mReader->connectToSmartcard();
    mCard.pull();
    EXPECT_EQ(CARD_STATE_ABSENT, mReader->getSlotStatus().getCardState());
    mCard.reinsert();
    mCard.clearRecord();

    // The exchange file went with the card: the connection is gone without
    // a word to the card, and a new one can be made.
    EXPECT_TRUE(connection->isClosed());
    EXPECT_TRUE(mCard.commands().empty());
    EXPECT_EQ(CARD_STATE_PRESENT, mReader->getSlotStatus().getCardState());
    auto again = mReader->connectToSmartcard();
    EXPECT_FALSE(again->isClosed());
    EXPECT_EQ(defaultAtr().serialize(), again->reset().serialize());
}

// A card of each generation on a volume that cannot take the exchange file:
// one that refuses to create it (read-only, access denied), or one too full
// for its first, empty block. The probe learns that the card was not
// reached, the other callers get the absent status; the chip is asked
// nothing and nothing stays on the medium. Once the volume takes the file,
// the card answers.
TEST(ReaderProbeTest, AVolumeThatCannotTakeTheExchangeFileIsNoAbsentCardToTheProbe)
{
    using Refusal = RefusingMedium::Refusal;
    platform::testing::ManualClock clock;   // a V1 engine's polls return at once
    const StillWallClock stillWallClock;    // the engines' standby detectors
    const struct
    {
        const char* name;
        Refusal refusal;
        DWORD error;
        const char* text;
    } volumes[] = {
        {"read-only", Refusal::CREATE, ERROR_WRITE_PROTECT, "SdxFile could not be openend"},
        {"access denied", Refusal::CREATE, ERROR_ACCESS_DENIED, "SdxFile could not be openend"},
        {"full", Refusal::GROW, ERROR_DISK_FULL,
         "SdxFile could not be prepared ('write error ([Win32LastError: 112 (0x70)] 'The disk has not enough "
         "space left.')')"},
    };
    for (const auto& volume : volumes)
        for (const Probe generation : {Probe::V1, Probe::V2, Probe::V4})
        {
            SCOPED_TRACE(std::string(volume.name) + ", " + nameOf(generation) + " card");
            Medium medium(generation);
            const std::string root = medium.drive().hostRoot();
            const auto refusing = std::make_shared<RefusingMedium>(root, medium.mediumHook());
            refusing->refuse(volume.refusal, volume.error);
            platform::setMediumHook(root, refusing);

            std::shared_ptr<SmartcardReader> reader = readerFor(generation, medium.drive().basePath());
            expectThrowWithText<InvalidHandleException>([&] { reader->probeSlotStatus(); }, volume.text);
            EXPECT_EQ(CARD_STATE_ABSENT, reader->getSlotStatus().getCardState());
            EXPECT_LT(0u, refusing->refusals());
            EXPECT_EQ(0u, medium.resets());
            EXPECT_TRUE(medium.chipCommands().empty());
            EXPECT_EQ(0u, entriesBelow(root));

            refusing->allow();
            EXPECT_EQ(CARD_STATE_PRESENT, reader->probeSlotStatus().getCardState());
            reader.reset();
            EXPECT_EQ(0u, entriesBelow(root));
            platform::setMediumHook(root, medium.mediumHook());
        }
}
