// The record of the active card: its drive and the configuration to
// connect with, read and written from several threads.

#include <ActiveCardState.h>

#include <Smartcard/MicroSDSmartcardReader.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using kestrova::Smartcard::MicroSDSmartcardReader;
using kestrova::windows::pcsc::ActiveCardState;
using ReaderConfig = MicroSDSmartcardReader::MicroSDReaderConfig;

TEST(ActiveCardStateTest, ClearingForgetsTheDriveButKeepsTheConfiguration)
{
    ActiveCardState record;
    EXPECT_FALSE(record.isSet());
    EXPECT_EQ(0xFFFF, record.getDriveIndex());
    EXPECT_EQ(nullptr, record.getReaderConfig());

    const auto driveC = std::make_shared<MicroSDSmartcardReader::MicroSDV4ReaderConfig>("C:\\");
    record.set(2, driveC);
    EXPECT_TRUE(record.isSet());
    EXPECT_EQ(2, record.getDriveIndex());
    EXPECT_EQ(driveC, record.getReaderConfig());

    record.clear();
    EXPECT_FALSE(record.isSet());
    EXPECT_EQ(0xFFFF, record.getDriveIndex());
    EXPECT_EQ(driveC, record.getReaderConfig()) << "stale, but still there";

    const auto driveE = std::make_shared<MicroSDSmartcardReader::MicroSDV1ReaderConfig>("E:\\");
    record.set(ActiveCardState::NO_DRIVE, driveE);
    EXPECT_FALSE(record.isSet()) << "the index alone tells whether a card is active";
    EXPECT_EQ(driveE, record.getReaderConfig());
}

TEST(ActiveCardStateTest, TheProcessWideRecordStartsWithoutACard)
{
    ActiveCardState& record = ActiveCardState::instance();
    EXPECT_EQ(&record, &ActiveCardState::instance());
    EXPECT_FALSE(record.isSet());
    EXPECT_EQ(0xFFFF, record.getDriveIndex());
}

TEST(ActiveCardStateTest, ReadersSeeOnlyWhatAWriterStored)
{
    // One writer (the detection task) and several readers (request
    // handlers): each configuration read is one that was stored, whole.
    ActiveCardState record;
    std::vector<std::shared_ptr<ReaderConfig>> configs;
    std::set<std::string> paths;
    for (char letter = 'C'; letter <= 'J'; ++letter)
    {
        configs.push_back(std::make_shared<MicroSDSmartcardReader::MicroSDV2ReaderConfig>(
            std::string(1, letter) + ":\\"));
        paths.insert(configs.back()->getMicroSdBasePath());
    }
    std::atomic<bool> done{false};
    std::atomic<unsigned> strangers{0};
    std::atomic<unsigned> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!done.load())
            {
                const std::uint16_t index = record.getDriveIndex();
                if (index != ActiveCardState::NO_DRIVE && (index < 2 || index > 9))
                    ++strangers;
                const std::shared_ptr<ReaderConfig> config = record.getReaderConfig();
                if (config && paths.count(config->getMicroSdBasePath()) == 0)
                    ++strangers;
                record.isSet();
                ++reads;
            }
        });
    // Writes go on until the readers have been at it for a while.
    for (int round = 0; round < 2000 || reads.load() < 20000; ++round)
    {
        const std::size_t at = static_cast<std::size_t>(round) % configs.size();
        record.set(static_cast<std::uint16_t>(2 + at), configs[at]);
        if (round % 3 == 0)
            record.clear();
    }
    done.store(true);
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(0u, strangers.load());
}
