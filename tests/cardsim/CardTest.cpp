#include <cardsim/Card.h>

#include <platform/Drives.h>
#include <platform/Win32Error.h>
#include <platform/Win32File.h>

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

using cardsim::Bytes;
using cardsim::Card;
using cardsim::Generation;
using cardsim::Iso7816Chip;
using cardsim::Script;

namespace {

constexpr std::size_t BLOCK = 4096;

struct alignas(4096) Block
{
    std::uint8_t bytes[BLOCK] = {};
};

const std::uint8_t V4_MARKER[32] = {0x10, 0x6a, 0xf8, 0x1a, 0xd6, 0xf8, 0xc8, 0x70,
                                    0xac, 0x7e, 0x85, 0xf0, 0xe9, 0x9e, 0xf3, 0x9d,
                                    0x1e, 0x11, 0xa1, 0xba, 0x87, 0x4a, 0xc6, 0xdb,
                                    0x42, 0x81, 0x15, 0x8e, 0xfe, 0x6d, 0x3c, 0x81};
const std::uint8_t V2_MARKER[16] = {0x75, 0xa2, 0x30, 0xe7, 0x8d, 0xea, 0xab, 0x43,
                                    0xca, 0xeb, 0xf7, 0x85, 0xc0, 0x7a, 0x8f, 0xd6};

/// A command block of the card's generation, built byte by byte.
Block commandBlock(Generation generation, const Bytes& apdu)
{
    Block block;
    const std::uint8_t type = apdu[0] == 0x20 ? 0 : 1;
    std::size_t at;
    if (generation == Generation::V4)
    {
        std::memcpy(block.bytes, V4_MARKER, 32);
        block.bytes[32] = type;
        at = 34;
    }
    else
    {
        block.bytes[0] = 0x16;
        block.bytes[1] = type;
        std::memcpy(block.bytes + 4, V2_MARKER, 16);
        at = 20;
    }
    block.bytes[at] = static_cast<std::uint8_t>(apdu.size() >> 8);
    block.bytes[at + 1] = static_cast<std::uint8_t>(apdu.size());
    std::copy(apdu.begin(), apdu.end(), block.bytes + at + 2);
    return block;
}

/// What a response block says.
struct Answer
{
    int type;         // -1: all zero
    unsigned length;
    Bytes apdu;
};

Answer parse(Generation generation, const Block& block)
{
    if (std::all_of(block.bytes, block.bytes + BLOCK, [](std::uint8_t b) { return b == 0; }))
        return {-1, 0, {}};
    const std::size_t header = generation == Generation::V4 ? 4 : 6;
    const std::uint8_t* length = block.bytes + header - 2;
    Answer answer{generation == Generation::V4 ? block.bytes[0] : block.bytes[1],
                  (unsigned{length[0]} << 8) | length[1], {}};
    const unsigned n = std::min<unsigned>(answer.length, BLOCK - header);
    answer.apdu.assign(block.bytes + header, block.bytes + header + n);
    return answer;
}

/// The host's side of the exchange file, through the platform file layer.
class Host
{
public:
    explicit Host(Card& card) : mCard(card)
    {
        const std::string file = card.exchangeFile();
        Poco::File(card.drive().hostPath(file.substr(0, file.find('/')))).createDirectories();
        std::string path = card.basePath() + file;
        std::replace(path.begin(), path.end(), '/', '\\');
        mHandle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH,
                              nullptr);
        EXPECT_NE(INVALID_HANDLE_VALUE, mHandle);
    }
    ~Host() { CloseHandle(mHandle); }

    bool write(const Block& block, DWORD length = BLOCK, LONG offset = 0)
    {
        DWORD done = 0;
        SetFilePointer(mHandle, offset, nullptr, FILE_BEGIN);
        return WriteFile(mHandle, block.bytes, length, &done, nullptr) && done == length;
    }
    bool read(Block& block)
    {
        DWORD done = 0;
        SetFilePointer(mHandle, 0, nullptr, FILE_BEGIN);
        return ReadFile(mHandle, block.bytes, BLOCK, &done, nullptr) && done == BLOCK;
    }
    Answer exchange(const Bytes& apdu)
    {
        EXPECT_TRUE(write(commandBlock(mCard.generation(), apdu)));
        Block answer;
        EXPECT_TRUE(read(answer));
        return parse(mCard.generation(), answer);
    }

private:
    Card& mCard;
    HANDLE mHandle;
};

Bytes withStatus(Bytes data, std::uint8_t sw1, std::uint8_t sw2)
{
    data.push_back(sw1);
    data.push_back(sw2);
    return data;
}

Bytes selectApplication()
{
    Bytes apdu{0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(Iso7816Chip::defaultAid().size())};
    const Bytes aid = Iso7816Chip::defaultAid();
    apdu.insert(apdu.end(), aid.begin(), aid.end());
    return apdu;
}

class CardTest : public ::testing::TestWithParam<Generation>
{
protected:
    Card mCard{GetParam(), 'E'};
    Host mHost{mCard};
};

} // namespace

TEST_P(CardTest, TerminalFunctionAnswersInPlaceOfTheCommandBlock)
{
    const Answer status = mHost.exchange(Card::GET_STATUS);
    EXPECT_EQ(2, status.type);
    EXPECT_EQ((Bytes{0x80, 0x01, 0x03, 0x90, 0x00}), status.apdu);

    const Answer reset = mHost.exchange(Card::REQUEST_ICC);
    EXPECT_EQ(2, reset.type);
    EXPECT_EQ(withStatus(Iso7816Chip::defaultAtr(), 0x90, 0x01), reset.apdu);
    EXPECT_TRUE(mCard.isPowered());

    const Answer eject = mHost.exchange(Card::EJECT_ICC);
    EXPECT_EQ((Bytes{0x90, 0x00}), eject.apdu);
    EXPECT_FALSE(mCard.isPowered());

    EXPECT_EQ((std::vector<Bytes>{Card::GET_STATUS, Card::REQUEST_ICC, Card::EJECT_ICC}),
              mCard.commands());
    const cardsim::Record record = mCard.record();
    EXPECT_EQ(3u, record.blockWrites);
    EXPECT_EQ(3u, record.blockReads);
    EXPECT_EQ(0u, record.misaligned);
    EXPECT_EQ(0u, record.overlaps);
}

TEST_P(CardTest, ChipAnswersLongAndShortResponsesWithTheirStatusWords)
{
    EXPECT_EQ((Bytes{0x69, 0x85}), mHost.exchange({0x80, 0x5A, 0x00, 0x04}).apdu);
    const Answer selected = mHost.exchange(selectApplication());
    EXPECT_EQ(3, selected.type);
    EXPECT_EQ((Bytes{0x90, 0x00}), selected.apdu);

    const std::size_t longest = GetParam() == Generation::V4 ? 4090 : 4088;
    const Answer longAnswer = mHost.exchange(
        {0x80, 0x5A, static_cast<std::uint8_t>(longest >> 8), static_cast<std::uint8_t>(longest)});
    ASSERT_EQ(longest + 2, longAnswer.apdu.size());
    EXPECT_EQ(static_cast<std::uint8_t>(longest - 1), longAnswer.apdu[longest - 1]);
    EXPECT_EQ(longest + 2, longAnswer.length);

    EXPECT_EQ((Bytes{0x6F, 0x00}),
              mHost.exchange({0x80, 0x5A, static_cast<std::uint8_t>((longest + 1) >> 8),
                              static_cast<std::uint8_t>(longest + 1)})
                  .apdu);
    EXPECT_EQ((Bytes{0x00, 0x01, 0x62, 0x83}),
              mHost.exchange({0x80, 0x5A, 0x00, 0x02, 0x02, 0x62, 0x83}).apdu);
    EXPECT_EQ((Bytes{0x6D, 0x00}), mHost.exchange({0x00, 0x10, 0x00, 0x00}).apdu);
    EXPECT_EQ((Bytes{0x6E, 0x00}), mHost.exchange({0x40, 0x10, 0x00, 0x00}).apdu);
    EXPECT_EQ((Bytes{0x6A, 0x82}), mHost.exchange({0x00, 0xA4, 0x04, 0x00, 0x01, 0x99}).apdu);
}

TEST_P(CardTest, WaitingBlocksComeBeforeTheAnswerOneReadEach)
{
    const bool zero[] = {false, true};
    for (bool zeroBlocks : zero)
    {
        if (zeroBlocks && GetParam() == Generation::V4)
            continue;
        SCOPED_TRACE(zeroBlocks ? "all-zero waits" : "typed waits");
        Script script;
        script.waitBlocks = 3;
        script.zeroWaitBlocks = zeroBlocks;
        script.times = 1;
        mCard.setScript(script);
        ASSERT_TRUE(mHost.write(commandBlock(GetParam(), Card::GET_STATUS)));
        for (int i = 0; i < 3; ++i)
        {
            Block block;
            ASSERT_TRUE(mHost.read(block));
            EXPECT_EQ(zeroBlocks ? -1 : 4, parse(GetParam(), block).type);
        }
        Block block;
        ASSERT_TRUE(mHost.read(block));
        EXPECT_EQ(2, parse(GetParam(), block).type);
        // Used up: the next command is answered at once.
        EXPECT_EQ(2, mHost.exchange(Card::GET_STATUS).type);
    }
}

TEST_P(CardTest, ScriptedFaultsShapeTheResponseBlock)
{
    const unsigned maximum = GetParam() == Generation::V4 ? 4092 : 4090;
    struct Case
    {
        const char* name;
        Script::Reply reply;
        int type;
        unsigned length;
    } cases[] = {
        {"invalid type", Script::Reply::INVALID_TYPE, 7, 2},
        {"terminal answer", Script::Reply::TERMINAL_ANSWER, 2, 2},
        {"oversized length", Script::Reply::OVERSIZED_LENGTH, 3, maximum + 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Script script;
        script.reply = c.reply;
        script.applies = Script::cardCommands();
        mCard.setScript(script);
        EXPECT_EQ(2, mHost.exchange(Card::GET_STATUS).type);   // not a card command
        const Answer answer = mHost.exchange({0x00, 0x10, 0x00, 0x00});
        EXPECT_EQ(c.type, answer.type);
        EXPECT_EQ(c.length, answer.length);
    }
}

TEST_P(CardTest, PlainMediumLeavesTheBlockAsWritten)
{
    Script plain;
    plain.reply = Script::Reply::NONE;
    mCard.setScript(plain);
    const Block command = commandBlock(GetParam(), Card::GET_STATUS);
    ASSERT_TRUE(mHost.write(command));
    Block readBack;
    ASSERT_TRUE(mHost.read(readBack));
    EXPECT_EQ(0, std::memcmp(command.bytes, readBack.bytes, BLOCK));
    EXPECT_EQ(1u, mCard.count(Card::GET_STATUS));
}

TEST_P(CardTest, ARawBlockTakesThePlaceOfTheResponseUnseenByTheChip)
{
    Script raw;
    raw.reply = Script::Reply::RAW_BLOCK;
    raw.rawBlock = {0x00, 0x00, 0x00, 0x00, 0x12, 0x34};
    raw.waitBlocks = 1;
    raw.times = 1;
    mCard.setScript(raw);
    ASSERT_TRUE(mHost.write(commandBlock(GetParam(), Card::REQUEST_ICC)));
    Block block;
    ASSERT_TRUE(mHost.read(block));
    EXPECT_EQ(4, parse(GetParam(), block).type);
    ASSERT_TRUE(mHost.read(block));
    Block expected;
    expected.bytes[4] = 0x12;
    expected.bytes[5] = 0x34;
    EXPECT_EQ(0, std::memcmp(expected.bytes, block.bytes, BLOCK));
    EXPECT_FALSE(mCard.isPowered()) << "the terminal function never took the command";
    EXPECT_EQ(1u, mCard.count(Card::REQUEST_ICC));
}

TEST_P(CardTest, PulledCardFailsTheReadAndTakesItsFilesAlong)
{
    Script script;
    script.reply = Script::Reply::PULL_CARD;
    mCard.setScript(script);
    ASSERT_TRUE(mHost.write(commandBlock(GetParam(), Card::GET_STATUS)));
    Block block;
    EXPECT_FALSE(mHost.read(block));
    EXPECT_EQ(ERROR_NOT_READY, GetLastError());
    EXPECT_FALSE(mCard.exchangeDirectoryExists());
    EXPECT_FALSE(platform::DriveTable::get('E')->mediumPresent);

    mCard.reinsert();
    EXPECT_TRUE(platform::DriveTable::get('E')->mediumPresent);
}

TEST_P(CardTest, RecordsMisalignedTransfersAndOverlappingExchanges)
{
    Block half = commandBlock(GetParam(), Card::GET_STATUS);
    ASSERT_TRUE(mHost.write(half, 2048));
    ASSERT_TRUE(mHost.write(half, BLOCK, 4096));
    EXPECT_EQ(2u, mCard.record().misaligned);
    EXPECT_TRUE(mCard.commands().empty());

    Script script;
    script.waitBlocks = Script::ENDLESS;
    script.times = 1;
    mCard.setScript(script);
    ASSERT_TRUE(mHost.write(commandBlock(GetParam(), Card::GET_STATUS)));
    std::thread other([&] {
        Block block;
        mHost.read(block);
    });
    other.join();
    EXPECT_EQ(1u, mCard.record().overlaps);
}

INSTANTIATE_TEST_SUITE_P(Generations, CardTest, ::testing::Values(Generation::V4, Generation::V2),
                         [](const auto& info) {
                             return info.param == Generation::V4 ? "V4" : "V2";
                         });
