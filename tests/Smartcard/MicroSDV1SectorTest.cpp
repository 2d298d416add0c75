// The V1 sectors on their own: byte layout, checksum and the readers of a
// received sector.

#include <Smartcard/MicroSDV1Engine.h>

#include "support/ExpectThrow.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <utility>

using namespace kestrova;
using namespace kestrova::Smartcard;
using Sector = MicroSDV1Engine::CommBlock;
using Transmit = MicroSDV1Engine::TransmitCommBlock;
using Receive = MicroSDV1Engine::ReceiveCommBlock;

namespace {

const ByteString W_PATTERN{'W', ':', 'K', 'e', 's', 't', 'r', 'o', 'v', 'a', '_', 'X',
                           '_', 'D', 'r', 'a', 'v', 'o', '_', '2', '0', '0', '8', 0x00};
const ByteString R_PATTERN{'R', ':', 'K', 'e', 's', 't', 'r', 'o', 'v', 'a', '_', 'X',
                           '_', 'D', 'r', 'a', 'v', 'o', '_', '2', '0', '0', '8', 0x00};

/// 512 zero bytes with the given fields laid over them.
ByteString sector(std::initializer_list<std::pair<std::size_t, ByteString>> fields)
{
    ByteString bytes(512, 0x00);
    for (const auto& [offset, field] : fields)
        bytes.replace(offset, field.size(), field);
    return bytes;
}

template <class BLOCK>
void load(BLOCK& block, const ByteString& bytes)
{
    std::memcpy(block.data(0), bytes.data(), bytes.size());
}

} // namespace

TEST(MicroSDV1SectorTest, BuildsGoldenSectors)
{
    // The sums of the patterns alone are 0x81B (W) and 0x816 (R).
    const struct
    {
        const char* name;
        ByteString built, golden;
    } cases[] = {
        {"plain sector", Sector().serialize(), ByteString(512, 0x00)},
        {"empty receive sector", Receive().serialize(),
         sector({{480, R_PATTERN}, {508, {0x00, 0x00, 0x08, 0x16}}})},
        {"reset request, number 8", Transmit(ByteString{0xFF}, 8).serialize(),
         sector({{0, {0xFF}}, {480, W_PATTERN}, {504, {0, 0, 0, 8}}, {508, {0x00, 0x00, 0x09, 0x22}}})},
        // 258 is 00 00 01 02; the sum 0x1071E needs three bytes of its four.
        {"full payload, number 258", Transmit(ByteString(256, 0xFF), 258).serialize(),
         sector({{0, ByteString(256, 0xFF)},
                 {480, W_PATTERN},
                 {504, {0x00, 0x00, 0x01, 0x02}},
                 {508, {0x00, 0x01, 0x07, 0x1E}}})},
        {"number wraps at 32 bits", Transmit(ByteString{}, 0xFFFFFFFF).serialize(),
         sector({{480, W_PATTERN}, {504, {0xFF, 0xFF, 0xFF, 0xFF}}, {508, {0x00, 0x00, 0x0C, 0x17}}})},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.golden, c.built);
    }
    EXPECT_EQ(W_PATTERN, Transmit::GetPattern());
    EXPECT_EQ(R_PATTERN, Receive::GetPattern());
    EXPECT_EQ(ByteString{0xFF}, MicroSDV1Engine::GetResetPayload());
    EXPECT_EQ((ByteString{0xFF, 0x11, 0x18, 0xF6}), MicroSDV1Engine::GetExpectedPps().serialize());
}

TEST(MicroSDV1SectorTest, ChecksumCoversEveryByteBeforeIt)
{
    EXPECT_TRUE(Sector().isCrcValid());   // the sum of zeros is 0
    Receive block;
    load(block, Transmit(ByteString(200, 0x5A), 0x01020304).serialize());
    ASSERT_TRUE(block.isCrcValid());
    for (std::size_t i = 0; i < 508; ++i)
    {
        const Byte kept = *block.data(i);
        *block.data(i) = static_cast<Byte>(kept ^ 0x01);
        EXPECT_FALSE(block.isCrcValid()) << "byte " << i;
        block.calculateCrc();
        EXPECT_TRUE(block.isCrcValid()) << "byte " << i;
        *block.data(i) = kept;
        block.calculateCrc();
    }
    *block.data(511) ^= 0x01;
    EXPECT_FALSE(block.isCrcValid());
}

TEST(MicroSDV1SectorTest, RefusesOversizedPayloadsAndPatternsUnchanged)
{
    EXPECT_NO_THROW(Transmit(ByteString(256, 0x01), 1));
    expectThrowWithText<LengthException>([] { Transmit(ByteString(257, 0x01), 1); },
                                         "payload size (257) exceeds 256 bytes");

    Transmit block(ByteString{0x00, 0xC1, 0x01, 0xFA, 0x3A}, 9);
    const ByteString before = block.serialize();
    expectThrowWithText<LengthException>([&] { block.setPayload(ByteString(300, 0xEE)); },
                                         "payload size (300) exceeds 256 bytes");
    expectThrowWithText<LengthException>([&] { block.setPattern(ByteString(23, 'x')); },
                                         "pattern size (23) invalid");
    expectThrowWithText<LengthException>([&] { block.setPattern(ByteString(25, 'x')); },
                                         "pattern size (25) invalid");
    EXPECT_EQ(before, block.serialize());

    // A shorter payload leaves the bytes after it as they were.
    block.setPayload(ByteString{0x11});
    EXPECT_EQ(0x11, *block.data(0));
    EXPECT_EQ(0xC1, *block.data(1));
}

TEST(MicroSDV1SectorTest, ReadsTheCardsFields)
{
    const ByteString atr{0x3B, 0x80, 0x80, 0x01, 0x01};   // T=1, TCK 01
    const ByteString t1{0x00, 0x40, 0x02, 0x90, 0x00, 0xD2};
    Receive block;
    load(block, sector({{0, t1},
                        {384, atr},
                        {448, {0xFF, 0x11, 0x18, 0xF6, 0xAA}},
                        {480, R_PATTERN},
                        {504, {0x80, 0x00, 0x01, 0x00}}}));
    block.calculateCrc();

    EXPECT_TRUE(block.isCrcValid());
    EXPECT_EQ(MicroSDV1Engine::PAYLOAD_TYPE_T1_BLOCK, block.getPayloadType());
    EXPECT_EQ(t1, block.getT1Tpdu().serialize());
    EXPECT_EQ(atr, block.getAtr().serialize());
    EXPECT_EQ((ByteString{0xFF, 0x11, 0x18, 0xF6}), block.getPps().serialize());
    EXPECT_EQ(0x80000100u, block.getSequenceNumber());

    const Receive copy(block);
    EXPECT_EQ(block.serialize(), copy.serialize());

    const struct
    {
        Byte first;
        int type;
    } types[] = {{0xFF, 0xFF}, {0xFE, 0}, {0x00, 0}};
    for (const auto& t : types)
    {
        *block.data(0) = t.first;
        EXPECT_EQ(t.type, block.getPayloadType()) << int(t.first);
    }
}

TEST(MicroSDV1SectorTest, MalformedFieldsFailInTheirParsers)
{
    Receive block;
    // LEN 254 announces 258 bytes, two more than the payload holds.
    *block.data(2) = 0xFE;
    EXPECT_THROW(block.getT1Tpdu(), InvalidParameterException);
    // An answer to reset with a wrong check byte.
    load(block, sector({{384, {0x3B, 0x80, 0x80, 0x01, 0x00}}}));
    EXPECT_THROW(block.getAtr(), InvalidDataException);
}
