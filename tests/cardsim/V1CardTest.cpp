// The simulated V1 card seen from the host's side of the exchange file,
// through the platform's file calls and independent of the product's
// sector classes.

#include <cardsim/V1Card.h>

#include <platform/Win32Error.h>
#include <platform/Win32File.h>

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using cardsim::Bytes;
using cardsim::Iso7816Chip;
using cardsim::T1Card;
using cardsim::V1Card;
using cardsim::V1Script;

namespace {

constexpr std::size_t SECTOR = 512;

struct alignas(4096) Sector
{
    std::uint8_t bytes[SECTOR] = {};
};

std::uint32_t sumOf(const std::uint8_t* sector)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 508; ++i)
        sum += sector[i];
    return sum;
}

void putNumber(std::uint8_t* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

std::uint32_t numberAt(const std::uint8_t* at)
{
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

/// A transmit sector: payload, "W:" pattern, number, sum.
Sector transmitSector(const Bytes& payload, std::uint32_t number)
{
    Sector sector;
    std::copy(payload.begin(), payload.end(), sector.bytes);
    std::memcpy(sector.bytes + 480, "W:Kestrova_X_Dravo_2008", 24);
    putNumber(sector.bytes + 504, number);
    putNumber(sector.bytes + 508, sumOf(sector.bytes));
    return sector;
}

/// The receive sector a V1 card writes for a payload and a number.
Bytes receiveSector(const Bytes& payload, std::uint32_t number)
{
    Sector sector;
    std::copy(payload.begin(), payload.end(), sector.bytes);
    const Bytes atr = Iso7816Chip::defaultAtr();
    std::copy(atr.begin(), atr.end(), sector.bytes + 384);
    const std::uint8_t pps[] = {0xFF, 0x11, 0x18, 0xF6};
    std::copy(pps, pps + 4, sector.bytes + 448);
    std::memcpy(sector.bytes + 480, "R:Kestrova_X_Dravo_2008", 24);
    putNumber(sector.bytes + 504, number);
    putNumber(sector.bytes + 508, sumOf(sector.bytes));
    return Bytes(sector.bytes, sector.bytes + SECTOR);
}

/// The host's side of the exchange file, through the platform file layer.
class Host
{
public:
    explicit Host(V1Card& card)
    {
        Poco::File(card.drive().hostPath(".sdxV1")).createDirectories();
        const std::string path = card.basePath() + ".sdxV1\\.ksmstrxV1.sdx";
        mHandle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, nullptr);
        EXPECT_NE(INVALID_HANDLE_VALUE, mHandle);
    }
    ~Host() { CloseHandle(mHandle); }

    /// What an engine does with a new file: a zero sector at 0, its own
    /// empty receive sector at 512.
    void prepare()
    {
        write(Sector{}, 0);
        write(Sector{}, SECTOR);
    }
    void write(const Sector& sector, LONG offset)
    {
        DWORD done = 0;
        SetFilePointer(mHandle, offset, nullptr, FILE_BEGIN);
        EXPECT_TRUE(WriteFile(mHandle, sector.bytes, SECTOR, &done, nullptr) && done == SECTOR);
    }
    Bytes read(LONG offset)
    {
        Sector sector;
        DWORD done = 0;
        SetFilePointer(mHandle, offset, nullptr, FILE_BEGIN);
        EXPECT_TRUE(ReadFile(mHandle, sector.bytes, SECTOR, &done, nullptr) && done == SECTOR);
        return Bytes(sector.bytes, sector.bytes + SECTOR);
    }
    DWORD size() { return GetFileSize(mHandle, nullptr); }

private:
    HANDLE mHandle;
};

class V1CardTest : public ::testing::Test
{
protected:
    V1Card mCard{'W', std::make_shared<Iso7816Chip>(), 0x12345678};
    Host mHost{mCard};
};

} // namespace

TEST_F(V1CardTest, AnswersTransmitSectorsWithGoldenReceiveSectors)
{
    mHost.prepare();
    // Before any transmission: not ready, with the card's starting number.
    EXPECT_EQ(receiveSector({0xFF}, 0x12345678), mHost.read(SECTOR));
    EXPECT_EQ(1024u, mHost.size());

    // The information-field request 00 C1 01 FA, EDC 3A.
    mHost.write(transmitSector({0x00, 0xC1, 0x01, 0xFA, 0x3A}, 0x9ABCDEF0), 0);
    EXPECT_EQ(receiveSector({0x00, 0xE1, 0x01, 0xFA, 0x1A}, 0x9ABCDEF0), mHost.read(SECTOR));
    EXPECT_EQ(0x9ABCDEF0u, mCard.sequenceNumber());

    // A new file gets the card's last receive sector again.
    mHost.prepare();
    EXPECT_EQ(receiveSector({0x00, 0xE1, 0x01, 0xFA, 0x1A}, 0x9ABCDEF0), mHost.read(SECTOR));
    const cardsim::V1Record record = mCard.record();
    EXPECT_EQ(std::vector<std::uint32_t>{0x9ABCDEF0}, record.sequenceNumbers);
    EXPECT_EQ(2u, record.preparations);
    EXPECT_EQ(3u, record.answerReads);
}

TEST_F(V1CardTest, IgnoresWhatIsNoTransmitSector)
{
    mHost.prepare();
    const Bytes before = mHost.read(SECTOR);
    Sector wrongPattern = transmitSector({0x00, 0x00, 0x00, 0x00}, 1);
    wrongPattern.bytes[480] = 'R';
    putNumber(wrongPattern.bytes + 508, sumOf(wrongPattern.bytes));
    Sector wrongSum = transmitSector({0x00, 0x00, 0x00, 0x00}, 1);
    wrongSum.bytes[511] ^= 0x01;
    mHost.write(wrongPattern, 0);
    mHost.write(wrongSum, 0);

    EXPECT_EQ(before, mHost.read(SECTOR));
    const cardsim::V1Record record = mCard.record();
    EXPECT_EQ(2u, record.ignoredSectors);
    EXPECT_TRUE(record.sequenceNumbers.empty());
    EXPECT_TRUE(mCard.blocksReceived().empty());
}

TEST_F(V1CardTest, ResetPayloadRestartsTheT1Machine)
{
    mHost.prepare();
    const Bytes ns0 = T1Card::block(0x00, 0x00, {0x00, 0xA4, 0x04, 0x00});
    mHost.write(transmitSector(ns0, 1), 0);
    mHost.write(transmitSector({0xFF}, 2), 0);
    EXPECT_EQ(receiveSector({0xFF}, 2), mHost.read(SECTOR));
    // N(S) 0 once more is the first block after the reset, not a repeat.
    mHost.write(transmitSector(ns0, 3), 0);
    EXPECT_EQ(2u, mCard.commands().size());
    EXPECT_EQ(1u, mCard.record().resets);
}

TEST_F(V1CardTest, LaysOutScriptedSectors)
{
    const Bytes answer{0x00, 0xE1, 0x01, 0xFA, 0x1A};
    const Bytes request{0x00, 0xC1, 0x01, 0xFA, 0x3A};
    mHost.prepare();

    V1Script later;
    later.answerSector = 3;
    later.partialSectorBytes = 100;
    mCard.setScript(later);
    mHost.write(transmitSector(request, 5), 0);
    EXPECT_EQ(4u * SECTOR + 100, mHost.size());
    EXPECT_EQ(Bytes(SECTOR, 0xFF), mHost.read(SECTOR));
    EXPECT_EQ(Bytes(SECTOR, 0xFF), mHost.read(2 * SECTOR));
    EXPECT_EQ(receiveSector(answer, 5), mHost.read(3 * SECTOR));

    V1Script spoiled;
    spoiled.pps = {0xFF, 0x10, 0x18, 0xF7};
    spoiled.badChecksum = true;
    spoiled.staleSequenceNumber = true;
    mCard.setScript(spoiled);
    mHost.write(transmitSector(request, 6), 0);
    const Bytes sector = mHost.read(SECTOR);
    EXPECT_EQ((Bytes{0xFF, 0x10, 0x18, 0xF7}), Bytes(sector.begin() + 448, sector.begin() + 452));
    EXPECT_EQ(5u, numberAt(sector.data() + 504));
    EXPECT_EQ(sumOf(sector.data()) + 1, numberAt(sector.data() + 508));

    V1Script slow;
    slow.notReadyReads = 2;
    mCard.setScript(slow);
    mHost.write(transmitSector(request, 7), 0);
    EXPECT_EQ(receiveSector({0xFF}, 7), mHost.read(SECTOR));
    EXPECT_EQ(receiveSector({0xFF}, 7), mHost.read(SECTOR));
    EXPECT_EQ(receiveSector(answer, 7), mHost.read(SECTOR));
    EXPECT_EQ(2u, mCard.record().notReadyReads);
}
