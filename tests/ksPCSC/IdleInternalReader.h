#pragma once

// The process-wide internal reader, idle (no reader, no connection, no
// forced answer to reset) when a test starts and again when it ends, and a
// simulated card of any generation that the test puts into drive E:.

#include <Configurator.h>
#include <InternalReader.h>

#include <cardsim/Card.h>
#include <cardsim/V1Card.h>

#include <platform/Drives.h>

#include "DriveEReaderConfig.h"
#include "support/ChipCommands.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>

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

    kestrova::windows::pcsc::InternalReader* const mReader =
        kestrova::windows::pcsc::InternalReader::instance();
    std::optional<SimulatedCard> mCard;
};

} // namespace internal_reader_testing
