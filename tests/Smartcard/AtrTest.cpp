#include <Smartcard/Atr.h>

#include <kestrova/Exception.h>
#include <kestrova/HexBinary.h>

#include "support/ExpectThrow.h"
#include "support/SerializableContract.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

using namespace kestrova;
using kestrova::Smartcard::iso7816::Atr;

namespace {

ByteString hex(const char* text) { return decodeHexBinary(text); }

// T=1 card: TA1 TC1 TD1(T=1) TD2(T=1) TA3 TB3 TD3(T=15) TA4, 10 historical bytes, TCK.
const char* const T1_CARD = "3BDA18FF81B1FE751F030031C573C001400090000C";
// T=0 card with global bytes (T=15): TA1 TD1(T=0) TD2(T=15) TA3, 15 historical bytes, TCK.
const char* const T0_T15_CARD = "3B9F96801FC78031E073FE211B633A204E8300900093";
// Contactless storage card: TD1(T=0) TD2(T=1), 15 historical bytes, TCK.
const char* const STORAGE_CARD = "3B8F8001804F0CA000000306030001000000006A";

// Parses from a heap block of exactly the given bytes, so that a read past
// the end is caught by the sanitizer build.
Atr createExact(const ByteString& bytes)
{
    std::unique_ptr<Byte[]> block(new Byte[bytes.size() ? bytes.size() : 1]);
    if (!bytes.empty())
        std::memcpy(block.get(), bytes.data(), bytes.size());
    return Atr::Create(block.get(), block.get() + bytes.size());
}

std::string tooShort(std::size_t n, std::size_t expected)
{
    return "invalid buffer size ('" + std::to_string(n) + "'). Expected at least "
           + std::to_string(expected) + ".";
}

} // namespace

TEST(AtrTest, ParsesAnswersAndSerializesOnlyTheirBytes)
{
    const struct
    {
        const char* name;
        const char* in;
        const char* answer;   // what is consumed and serialized
        bool tck;
        std::set<unsigned> protocols;
        const char* historical;
    } cases[] = {
        {"minimal", "3B00", "3B00", false, {0}, ""},
        {"trailing bytes ignored", "3B00FFFF", "3B00", false, {0}, ""},
        {"historical bytes, T=0 only", "3B021450", "3B021450", false, {0}, "1450"},
        {"TS not tested", "3F00", "3F00", false, {0}, ""},
        {"T=1 needs TCK", "3B800181", "3B800181", true, {1}, ""},
        {"T=15 alone needs TCK", "3B800F8F", "3B800F8F", true, {15}, ""},
        {"T=0 twice, no TCK", "3B808000", "3B808000", false, {0}, ""},
        {"TD4 naming T=1", "3B808080800101", "3B808080800101", true, {0, 1}, ""},
        {"T=1 card", T1_CARD, T1_CARD, true, {1, 15}, "0031C573C00140009000"},
        {"storage card", STORAGE_CARD, STORAGE_CARD, true, {0, 1}, "804F0CA00000030603000100000000"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Atr atr = createExact(hex(c.in));
        EXPECT_EQ(hex(c.answer), atr.serialize());
        EXPECT_EQ(hex(c.answer).size(), atr.serializedSize());
        EXPECT_EQ(c.tck, atr.hasTCK());
        EXPECT_TRUE(atr.isTckValid());
        EXPECT_EQ(c.protocols, atr.getProtocols());
        EXPECT_EQ(hex(c.historical), atr.getHistoricalBytes());
        EXPECT_EQ(hex(c.in)[0], atr.getTS().getBits());
        expectSerializableContract(atr);
    }
}

TEST(AtrTest, GivesInterfaceCharactersAndZeroForAbsentOnes)
{
    const Atr atr = Atr::Create(hex(T1_CARD));
    EXPECT_EQ(10u, atr.getT0().getHistoricalBytesCount());
    EXPECT_TRUE(atr.getT0().hasTA());
    EXPECT_FALSE(atr.getT0().hasTB());
    ASSERT_TRUE(atr.hasTA1());
    EXPECT_EQ(0x18, atr.getTA1()->getBits());
    EXPECT_FALSE(atr.hasTB1());
    EXPECT_EQ(0x00, atr.getTB1()->getBits());
    EXPECT_EQ(0xFF, atr.getTC1()->getBits());
    EXPECT_EQ(1u, atr.getTD1()->getProtocol());
    EXPECT_TRUE(atr.getTD2()->hasTB());
    EXPECT_EQ(0x75, atr.getTB3()->getBits());
    EXPECT_EQ(15u, atr.getTD3()->getProtocol());
    EXPECT_TRUE(atr.hasTA4());
    EXPECT_EQ(0x03, atr.getTA4()->getBits());
    EXPECT_FALSE(atr.hasTD4());
    EXPECT_EQ(0x00, atr.getTD4()->getBits());
    EXPECT_EQ(0x0C, atr.getTCK()->getBits());
    EXPECT_EQ(0x0C, atr.calculateTck().getBits());
}

TEST(AtrTest, RefusesEveryPrefixOfAnAnswerWithoutReadingPastIt)
{
    for (const char* text : {"3B800181", T1_CARD, STORAGE_CARD, "3B808080800101"})
    {
        const ByteString full = hex(text);
        for (std::size_t n = 0; n < full.size(); ++n)
        {
            SCOPED_TRACE(std::string(text) + " cut to " + std::to_string(n));
            EXPECT_THROW(createExact(full.substr(0, n)), LengthException);
        }
    }
    expectThrowWithText<LengthException>([] { createExact(hex("3B")); }, tooShort(1, 2));
    expectThrowWithText<LengthException>([] { createExact({}); }, tooShort(0, 2));
    expectThrowWithText<LengthException>([] { createExact(hex("3B8001")); }, tooShort(3, 4));
    expectThrowWithText<LengthException>([] { createExact(hex("3B8F80")); }, tooShort(3, 18));
    expectThrowWithText<LengthException>([] { Atr::Create(nullptr, nullptr); }, tooShort(0, 2));
}

TEST(AtrTest, RefusesAWrongCheckByteAndAFifthGroup)
{
    ByteString wrong = hex(T1_CARD);
    wrong.back() ^= 0x01;
    for (const ByteString& in : {hex("3B800180"), wrong})
        expectThrowWithText<InvalidDataException>([&] { createExact(in); },
                                                  "atr checksum character (tck) is invalid");
    expectThrowWithText<InvalidDataException>(
        [] { createExact(hex("3B808080801000")); },
        "does not support interface characters with index greater than 4");
    expectThrowWithText<InvalidDataException>(
        [] { Atr::TD4(0x10); }, "does not support interface characters with index greater than 4");
}

TEST(AtrTest, KeepsAValidCheckByteAfterTZeroWithTFifteen)
{
    const ByteString card = hex(T0_T15_CARD);
    const ByteString withoutTck = card.substr(0, card.size() - 1);

    const Atr whole = createExact(card);
    EXPECT_TRUE(whole.hasTCK());
    EXPECT_EQ(0x93, whole.getTCK()->getBits());
    EXPECT_EQ(card, whole.serialize());
    EXPECT_EQ((std::set<unsigned>{0, 15}), whole.getProtocols());

    // Without a byte that checks out, the answer ends after the historical bytes.
    ByteString padded = withoutTck;
    padded.append(64 - padded.size(), 0x00);
    for (const ByteString& in : {withoutTck, withoutTck + ByteString{0x94}, padded})
    {
        const Atr atr = createExact(in);
        EXPECT_FALSE(atr.hasTCK());
        EXPECT_EQ(withoutTck, atr.serialize());
        EXPECT_EQ(withoutTck.size(), atr.serializedSize());
    }
}

TEST(AtrTest, ReadsTheZeroPaddedSixtyFourByteField)
{
    Byte field[64] = {};
    // T0 88: TD1 present, K 8; TD1 01 names T=1, so TCK follows.
    const ByteString answer = hex("3B8801112233445566778800");
    std::memcpy(field, answer.data(), answer.size());
    Byte tck = 0;
    for (std::size_t i = 1; i < 11; ++i)
        tck ^= answer[i];
    field[11] = tck;

    const Atr atr = Atr::Create(field);
    EXPECT_EQ(12u, atr.serializedSize());
    std::vector<Byte> buffer(32, 0x55);
    EXPECT_EQ(12u, atr.serializeTo(buffer.data(), buffer.size()));
    EXPECT_EQ(ByteString(field, field + 12), ByteString(buffer.begin(), buffer.begin() + 12));
    EXPECT_EQ(std::vector<Byte>(20, 0x00), std::vector<Byte>(buffer.begin() + 12, buffer.end()));
}

TEST(AtrTest, EmptyAnswerHasNoBytesAndNoCheckValue)
{
    const Atr empty;
    EXPECT_EQ(0u, empty.serializedSize());
    EXPECT_EQ(ByteString(), empty.serialize());
    EXPECT_TRUE(empty.isTckValid());
    expectThrowWithText<InternalErrorException>([&] { empty.calculateTck(); },
                                                "internal error on atr serialization");
    expectSerializableContract(empty);
}
