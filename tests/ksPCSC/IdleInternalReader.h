#pragma once

// The process-wide internal reader, idle (no reader, no connection, no
// forced answer to reset) when a test starts and again when it ends, with
// its standby detector held still, and a simulated card of any generation
// that the test puts into drive E:.

#include <Configurator.h>
#include <InternalReader.h>

#include <kestrova/HexBinary.h>

#include <cardsim/Card.h>
#include <cardsim/V1Card.h>

#include <platform/Drives.h>

#include "DriveEReaderConfig.h"
#include "StillStandbyDetector.h"
#include "support/ChipCommands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::windows::pcsc {

/// Reaches the internal reader's lock.
class InternalReaderTestPeer
{
public:
    /// Whether a thread of its own can take the reader lock now: false
    /// while any thread holds it, the calling one included.
    static bool lockIsFree(InternalReader& reader)
    {
        return std::async(std::launch::async, [&reader] {
                   if (!reader.mLock.tryLock())
                       return false;
                   reader.mLock.unlock();
                   return true;
               })
            .get();
    }
};

} // namespace kestrova::windows::pcsc

namespace internal_reader_testing {

using chip_commands::bytes;
using drive_e_testing::ReaderConfig;

inline kestrova::ByteString cardAtr()
{
    return bytes(cardsim::Iso7816Chip::defaultAtr());
}

/// A card of one generation in drive E:.
class SimulatedCard
{
public:
    explicit SimulatedCard(cardsim::Generation generation) : mGeneration(generation)
    {
        if (generation == cardsim::Generation::V1)
            mV1Card.emplace('E');
        else
            mCard.emplace(generation, 'E');
    }

    /// A reader configuration of the card's generation for "E:\".
    std::shared_ptr<ReaderConfig> config() const { return drive_e_testing::driveEReaderConfig(mGeneration); }
    bool exchangeDirectoryExists() const
    {
        return mV1Card ? mV1Card->exchangeDirectoryExists() : mCard->exchangeDirectoryExists();
    }
    /// The V2 or V4 card, for its scripts, record and removal.
    cardsim::Card& blockCard() { return mCard.value(); }

private:
    cardsim::Generation mGeneration;
    std::optional<cardsim::V1Card> mV1Card;
    std::optional<cardsim::Card> mCard;
};

/// Sets a script on a V2 or V4 card that lets it answer as usual and notes
/// every command that reaches it while nobody holds the internal reader's
/// lock, under the label of the call being made. The test's own step, when
/// given, then runs inside the card's answer to each command.
class ReaderLockWatch
{
public:
    using Step = std::function<void(const cardsim::Bytes& apdu)>;

    ReaderLockWatch(cardsim::Card& card, kestrova::windows::pcsc::InternalReader& reader, Step step = {})
    {
        cardsim::Script script;
        script.applies = [this, &reader, step = std::move(step)](const cardsim::Bytes& apdu) {
            if (kestrova::windows::pcsc::InternalReaderTestPeer::lockIsFree(reader))
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mUnlocked.push_back(mLabel + ": " + kestrova::encodeHexBinary(bytes(apdu)));
            }
            if (step)
                step(apdu);
            return false;
        };
        card.setScript(script);
    }
    ReaderLockWatch(const ReaderLockWatch&) = delete;
    ReaderLockWatch& operator=(const ReaderLockWatch&) = delete;

    void label(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLabel = text;
    }
    /// "label: command" for each command taken without the lock.
    std::vector<std::string> unlocked() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mUnlocked;
    }

private:
    mutable std::mutex mMutex;
    std::string mLabel;
    std::vector<std::string> mUnlocked;
};

class IdleInternalReaderTest : public ::testing::Test
{
protected:
    IdleInternalReaderTest() { makeIdle(); }
    ~IdleInternalReaderTest() override
    {
        // The connection goes while its card is still in the drive.
        makeIdle();
        mCard.reset();
        platform::DriveTable::clear();
    }

    SimulatedCard& insert(cardsim::Generation generation) { return mCard.emplace(generation); }

    /// Closes the connection and drops the reader (their engine's threads
    /// end), and removes the forced answer to reset.
    void makeIdle()
    {
        try
        {
            mReader->closeConnection();
        }
        catch (const std::exception& e)
        {
            ADD_FAILURE() << "closing the connection failed: " << e.what();
        }
        kestrova::windows::pcsc::Configurator::instance()->setForcedAtr("");
    }

    StillStandbyDetector mStillDetector;
    kestrova::windows::pcsc::InternalReader* const mReader =
        kestrova::windows::pcsc::InternalReader::instance();
    std::optional<SimulatedCard> mCard;
};

} // namespace internal_reader_testing
