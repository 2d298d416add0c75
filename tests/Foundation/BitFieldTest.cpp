#include <kestrova/BitField.h>
#include <kestrova/Exception.h>

#include "support/ExpectThrow.h"

#include <gtest/gtest.h>

using namespace kestrova;
using Bits = BitField<unsigned char>;

TEST(BitFieldTest, TestsSetsAndClearsSingleBits)
{
    EXPECT_TRUE(Bits(0x80).isBitSet(7));
    EXPECT_FALSE(Bits(0x7F).isSet(7));

    Bits cleared(0xFF);
    cleared.setBit(3, false);
    EXPECT_EQ(0xF7, cleared.getBits());
    Bits set(0x00);
    set.setBit(3, true);
    EXPECT_EQ(0x08, set.getBits());
    set.setBit(0);
    set.clearBit(3);
    EXPECT_EQ(0x01, set.getBits());
    set.reset();
    EXPECT_EQ(0x00, set.getBits());
}

TEST(BitFieldTest, RefusesBitNumbersFromEightOnAndChangesNothing)
{
    Bits field(0x5A);
    const std::function<void()> calls[] = {
        [&] { (void)field.isBitSet(8); },
        [&] { field.setBit(8); },
        [&] { field.setBit(8, true); },
        [&] { field.setBit(8, false); },
        [&] { field.clearBit(8); },
        [&] { field.setBit(static_cast<std::size_t>(-1)); },
    };
    for (const auto& call : calls)
        expectThrowWithText<InvalidParameterException>(call, "bit number out of range");
    EXPECT_EQ(0x5A, field.getBits());
}

TEST(BitFieldTest, MasksCompareAndAccumulateXor)
{
    for (unsigned value = 0; value < 256; ++value)
    {
        const Bits field(static_cast<unsigned char>(value));
        EXPECT_EQ((value & 0xF0) == 0, field.maskEquals(0xF0, 0)) << value;
        EXPECT_EQ(value & 0x0F, field.getMaskedBits(0x0F)) << value;
    }
    Bits check;
    for (unsigned char b : {0x3B, 0x8F, 0x80, 0x01})
        check ^= Bits(b);
    EXPECT_EQ(0x3B ^ 0x8F ^ 0x80 ^ 0x01, check.getBits());

    Bits copy(check);
    EXPECT_TRUE(copy == check);
    copy.setBits(0x00);
    EXPECT_FALSE(copy == check);
    EXPECT_EQ(8u, Bits::bitCount());
}

TEST(BitFieldTest, TextAddsTheDecimalValueOfEveryBit)
{
    const struct { unsigned char bits; const char* text; } cases[] = {
        {0x05, "10400000"},
        {0x00, "00000000"},
        {0x80, "0000000128"},
        {0xFF, "1248163264128"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, Bits(c.bits).toString()) << int(c.bits);
}
