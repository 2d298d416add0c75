#include <Smartcard/Pps.h>

#include <kestrova/Exception.h>

#include "support/ExpectThrow.h"
#include "support/SerializableContract.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kestrova;
using kestrova::Smartcard::iso7816::Pps;

TEST(PpsTest, ParsesTheAnnouncedBytesAndStoresPckUnchecked)
{
    const struct { const char* name; ByteString in, message; } cases[] = {
        {"PPS1 only", {0xFF, 0x11, 0x18, 0xF6}, {0xFF, 0x11, 0x18, 0xF6}},
        {"no parameter byte, rest not read", {0xFF, 0x01, 0xFE, 0x00}, {0xFF, 0x01, 0xFE}},
        {"all three, wrong PCK kept", {0xFF, 0x71, 0x11, 0x22, 0x33, 0xAA}, {0xFF, 0x71, 0x11, 0x22, 0x33, 0xAA}},
        {"bit 7 ignored", {0xFF, 0x91, 0x18, 0x77}, {0xFF, 0x91, 0x18, 0x77}},
        {"PPS2 only", {0xFF, 0x21, 0x05, 0xDB, 0x99}, {0xFF, 0x21, 0x05, 0xDB}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Received in a larger field, as a receive sector carries it.
        ByteString field = c.in;
        field.resize(32, 0x00);
        const Pps pps(field.data(), field.size());
        EXPECT_EQ(c.message, pps.serialize());
        EXPECT_EQ(c.message[1], pps.getPps0().getBits());
        expectSerializableContract(pps);
    }
}

TEST(PpsTest, BuiltFromPps1EqualsTheReceivedMessage)
{
    const Pps built{Pps::Pps1(0x18)};
    EXPECT_EQ((ByteString{0xFF, 0x11, 0x18, 0xF6}), built.serialize());
    EXPECT_EQ(0xF6, built.calculatePck().getBits());
    EXPECT_TRUE(built.getPps0().isPps1Present());
    EXPECT_FALSE(built.getPps0().isPps2Present());
    const ByteString received{0xFF, 0x11, 0x18, 0xF6};
    EXPECT_EQ(built.serialize(), Pps(received.data(), received.size()).serialize());
    EXPECT_EQ(0xFF, Pps::PpsS().getBits());
}

TEST(PpsTest, CheckByteCoversEveryPresentParameterByte)
{
    const struct { const char* name; ByteString in; Byte pck; } cases[] = {
        {"none", {0xFF, 0x01, 0x00}, 0xFE},
        {"PPS1", {0xFF, 0x11, 0x18, 0x00}, 0xF6},
        {"PPS2", {0xFF, 0x21, 0x22, 0x00}, 0xFC},
        {"PPS3", {0xFF, 0x41, 0x33, 0x00}, 0x8D},
        {"all three", {0xFF, 0x71, 0x11, 0x22, 0x33, 0x00}, 0x8E},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The received PCK (00 here) is kept; the computed one is another.
        const Pps pps(c.in.data(), c.in.size());
        EXPECT_EQ(c.pck, pps.calculatePck().getBits());
        EXPECT_EQ(0x00, pps.serialize().back());
    }
}

TEST(PpsTest, RefusesBytesThatEndBeforeTheAnnouncedPck)
{
    const ByteString cases[] = {{}, {0xFF, 0x11}, {0xFF, 0x11, 0x18}, {0xFF, 0x71, 0x11, 0x22, 0x33}};
    for (const ByteString& in : cases)
        expectThrowWithText<LengthException>([&] { Pps pps(in.data(), in.size()); },
                                             "length exceeds data boundaries");
    expectThrowWithText<LengthException>([] { Pps pps(nullptr, 0); }, "length exceeds data boundaries");
}

TEST(PpsTest, RefusesANullPointer)
{
    expectThrowWithText<NullPointerException>([] { Pps pps(nullptr, 32); }, "pps data is null");
    const Pps pps{Pps::Pps1(0x18)};
    expectThrowWithText<NullPointerException>([&] { pps.serializeTo(nullptr, 10); }, "buffer is null");
}

TEST(PpsTest, BufferFormZeroFillsTheRest)
{
    const Pps pps{Pps::Pps1(0x18)};
    std::vector<Byte> buffer(10, 0x55);
    EXPECT_EQ(4u, pps.serializeTo(buffer.data(), buffer.size()));
    EXPECT_EQ((std::vector<Byte>{0xFF, 0x11, 0x18, 0xF6, 0, 0, 0, 0, 0, 0}), buffer);
}
