#include <kestrova/Smartcard/T1Tpdu.h>

#include "support/ExpectThrow.h"
#include "support/SerializableContract.h"

#include <gtest/gtest.h>

using namespace kestrova;
using namespace kestrova::Smartcard::iso7816;

namespace {

const BitField<Byte> NAD0{Byte{0x00}};

ByteString bytes(std::initializer_list<Byte> list)
{
    return ByteString(list);
}

ResponseT1Tpdu parse(const ByteString& in)
{
    return ResponseT1Tpdu(in.data(), in.size());
}

} // namespace

TEST(T1TpduTest, BuildsBlocksWithTheirCheckByte)
{
    T1Tpdu::IBlockPcb chained;
    chained.setSequenceNumber(true);
    chained.setMoreDataBit(true);
    const struct
    {
        const char* name;
        T1Tpdu block;
        ByteString image;
    } cases[] = {
        {"empty I-block", T1Tpdu(NAD0, T1Tpdu::IBlockPcb()), bytes({0x00, 0x00, 0x00, 0x00})},
        {"IFS request", T1Tpdu::createInfoSizeChangeRequest(NAD0, 0xFA),
         bytes({0x00, 0xC1, 0x01, 0xFA, 0x3A})},
        {"IFS response", T1Tpdu::createInfoSizeChangeResponse(NAD0, 0xFA),
         bytes({0x00, 0xE1, 0x01, 0xFA, 0x1A})},
        {"R-block N(R) 1", CommandT1Tpdu(NAD0, T1Tpdu::RBlockPcb(true)), bytes({0x00, 0x90, 0x00, 0x90})},
        {"R-block N(R) 0", CommandT1Tpdu(NAD0, T1Tpdu::RBlockPcb(false)), bytes({0x00, 0x80, 0x00, 0x80})},
        {"chained I-block", CommandT1Tpdu(BitField<Byte>(Byte{0x21}), chained, bytes({0x01, 0x02})),
         bytes({0x21, 0x60, 0x02, 0x01, 0x02, 0x40})},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.image, c.block.serialize());
        expectSerializableContract(c.block);
        EXPECT_TRUE(c.block.isCrcValid());
    }
}

TEST(T1TpduTest, InfoFieldIsLimitedTo254Bytes)
{
    const T1Tpdu largest(NAD0, T1Tpdu::IBlockPcb(), ByteString(254, 0x5A));
    EXPECT_EQ(258u, largest.serializedSize());
    EXPECT_EQ(0xFE, largest.getInfoSize());
    EXPECT_EQ(ByteString(254, 0x5A), largest.getInfo());
    EXPECT_TRUE(largest.isCrcValid());

    expectThrowWithText<LengthException>(
        [] { T1Tpdu(NAD0, T1Tpdu::IBlockPcb(), ByteString(255, 0x5A)); },
        "info size is too large: 255. Maximum allowed is 254");
}

TEST(T1TpduTest, ParsesReceivedBlocksWithoutCheckingTheirEdc)
{
    const ResponseT1Tpdu good = parse(bytes({0x00, 0x40, 0x00, 0x40}));
    ASSERT_EQ(T1Tpdu::IBlock, good.getBlockType());
    EXPECT_TRUE(good.getPcbAs<T1Tpdu::IBlockPcb>().getSequenceNumber());
    EXPECT_FALSE(good.getPcbAs<T1Tpdu::IBlockPcb>().getMoreDataBit());
    EXPECT_EQ(0, good.getInfoSize());
    EXPECT_TRUE(good.isCrcValid());
    EXPECT_FALSE(parse(bytes({0x00, 0x40, 0x00, 0x41})).isCrcValid());

    // Only the announced block is taken from a longer buffer.
    ByteString sector(512, 0xEE);
    sector.replace(0, 6, bytes({0x07, 0x00, 0x02, 0x90, 0x00, 0x95}));
    const ResponseT1Tpdu fromSector(sector.data(), sector.size());
    EXPECT_EQ(bytes({0x07, 0x00, 0x02, 0x90, 0x00, 0x95}), fromSector.serialize());
    EXPECT_EQ(bytes({0x90, 0x00}), fromSector.getInfo());

    ByteString longest(256, 0x11);
    longest[2] = 0xFC;
    EXPECT_EQ(longest, parse(longest).serialize());
}

TEST(T1TpduTest, RefusesBlocksLongerThanTheBuffer)
{
    ByteString lenFd(300, 0x00);
    lenFd[2] = 0xFD;
    ByteString lenFf(300, 0x00);
    lenFf[2] = 0xFF;
    const struct
    {
        const char* name;
        ByteString in;
        const char* text;
    } cases[] = {
        {"LEN 253", lenFd, "buffer size (256) to small for calculated length (257)"},
        {"LEN 255", lenFf, "buffer size (256) to small for calculated length (259)"},
        {"INF cut short", bytes({0x00, 0x00, 0x02, 0x90, 0x00}),
         "buffer size (5) to small for calculated length (6)"},
        {"EDC missing", bytes({0x00, 0x00, 0x00}), "buffer size (3) to small for calculated length (4)"},
        {"no LEN byte", bytes({0x00, 0x00}), "buffer size (2) to small for calculated length (4)"},
        {"empty", ByteString(), "buffer size (0) to small for calculated length (4)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        expectThrowWithText<InvalidParameterException>([&] { parse(c.in); }, c.text);
    }
    expectThrowWithText<InvalidParameterException>([] { ResponseT1Tpdu(nullptr, 0); },
                                                   "buffer size (0) to small for calculated length (4)");
}

TEST(T1TpduTest, RefusesANullPointer)
{
    expectThrowWithText<NullPointerException>([] { ResponseT1Tpdu(nullptr, 10); }, "block data is null");
    const T1Tpdu block(NAD0, T1Tpdu::Pcb(0x00), ByteString{0x90, 0x00});
    expectThrowWithText<NullPointerException>([&] { block.serializeTo(nullptr, 10); }, "buffer is null");
    expectThrowWithText<LengthException>([&] { block.serializeTo(nullptr, 0); }, "buffer too small");
}

TEST(T1TpduTest, ClassifiesEveryControlByte)
{
    for (unsigned value = 0; value < 256; ++value)
    {
        SCOPED_TRACE(value);
        const Byte b = static_cast<Byte>(value);
        const T1Tpdu::BlockType expected =
            value < 0x80 ? T1Tpdu::IBlock : value < 0xC0 ? T1Tpdu::RBlock : T1Tpdu::SBlock;
        const T1Tpdu block(NAD0, T1Tpdu::Pcb(b));
        EXPECT_EQ(expected, block.getBlockType());
        EXPECT_EQ(expected, block.getPcb().getBlockType());
        EXPECT_EQ(b, block.getPcb().getValue());

        const Poco::SharedPtr<T1Tpdu::Pcb> created = T1Tpdu::Pcb::Create(b);
        EXPECT_EQ(expected == T1Tpdu::IBlock, dynamic_cast<const T1Tpdu::IBlockPcb*>(created.get()) != nullptr);
        EXPECT_EQ(expected == T1Tpdu::RBlock, dynamic_cast<const T1Tpdu::RBlockPcb*>(created.get()) != nullptr);
        EXPECT_EQ(expected == T1Tpdu::SBlock, dynamic_cast<const T1Tpdu::SBlockPcb*>(created.get()) != nullptr);
        EXPECT_EQ(b, created->getValue());

        switch (expected)
        {
        case T1Tpdu::IBlock:
            EXPECT_EQ((value & 0x40) != 0, block.getPcbAs<T1Tpdu::IBlockPcb>().getSequenceNumber());
            EXPECT_EQ((value & 0x20) != 0, block.getPcbAs<T1Tpdu::IBlockPcb>().getMoreDataBit());
            expectThrowWithText<InvalidParsingException>(
                [&] { block.getPcbAs<T1Tpdu::SBlockPcb>(); }, "unexpected block type");
            expectThrowWithText<InvalidDataException>([&] { T1Tpdu::SBlockPcb(b).getCommand(); },
                                                      "trying to interpret IBlock as SBlock");
            break;
        case T1Tpdu::RBlock:
            EXPECT_EQ((value & 0x10) != 0, block.getPcbAs<T1Tpdu::RBlockPcb>().getSequenceNumber());
            EXPECT_EQ(static_cast<int>(value & 0x03), block.getPcbAs<T1Tpdu::RBlockPcb>().getError());
            expectThrowWithText<InvalidParsingException>(
                [&] { block.getPcbAs<T1Tpdu::IBlockPcb>(); }, "unexpected block type");
            expectThrowWithText<InvalidDataException>([&] { T1Tpdu::SBlockPcb(b).getCommand(); },
                                                      "trying to interpret RBlock as SBlock");
            break;
        case T1Tpdu::SBlock:
            EXPECT_EQ(b, block.getPcbAs<T1Tpdu::SBlockPcb>().getCommand());
            expectThrowWithText<InvalidParsingException>(
                [&] { block.getPcbAs<T1Tpdu::RBlockPcb>(); }, "unexpected block type");
            break;
        }
    }
}

TEST(T1TpduTest, ControlByteFieldsSetOnlyTheirBits)
{
    T1Tpdu::IBlockPcb iPcb;
    iPcb.setSequenceNumber(true);
    EXPECT_EQ(0x40, iPcb.getValue());
    iPcb.setMoreDataBit(true);
    EXPECT_EQ(0x60, iPcb.getValue());
    iPcb.setSequenceNumber(false);
    EXPECT_EQ(0x20, iPcb.getValue());

    T1Tpdu::RBlockPcb rPcb(Byte{0x82});
    EXPECT_EQ(2, rPcb.getError());
    rPcb.setSequenceNumber(true);
    EXPECT_EQ(0x92, rPcb.getValue());
    EXPECT_EQ(0x90, T1Tpdu::RBlockPcb(true).getValue());
    EXPECT_EQ(0x80, T1Tpdu::RBlockPcb(false).getValue());

    EXPECT_EQ(0xC1, T1Tpdu::SBlockPcb::RequestInfoSizeChangePcb().getCommand());
    EXPECT_EQ(0xE1, T1Tpdu::SBlockPcb::ResponseInfoSizeChangePcb().getCommand());
    EXPECT_EQ(0xE3, T1Tpdu::SBlockPcb::ResponseWaitingTimeExtensionPcb().getCommand());
    EXPECT_EQ(&T1Tpdu::SBlockPcb::RequestInfoSizeChangePcb(), &T1Tpdu::SBlockPcb::RequestInfoSizeChangePcb());
}

TEST(T1TpduTest, ReplacingThePcbKeepsTheRestAndFixesTheEdc)
{
    const ResponseT1Tpdu request = parse(bytes({0x00, 0xC3, 0x01, 0x05, 0xC7}));
    CommandT1Tpdu answer(request);
    answer.setPcb(T1Tpdu::SBlockPcb::ResponseWaitingTimeExtensionPcb());
    EXPECT_EQ(bytes({0x00, 0xE3, 0x01, 0x05, 0xE7}), answer.serialize());
    EXPECT_EQ(bytes({0x00, 0xC3, 0x01, 0x05, 0xC7}), request.serialize());

    // Assignment takes the image over; the EDC comes with it, valid or not.
    ResponseT1Tpdu target = parse(bytes({0x00, 0x40, 0x00, 0x41}));
    target = request;
    EXPECT_EQ(request, target);
    answer.setPcb(Byte{0x00});
    EXPECT_EQ(bytes({0x00, 0x00, 0x01, 0x05, 0x04}), answer.serialize());
}

TEST(T1TpduTest, EqualityComparesImagesOnly)
{
    const CommandT1Tpdu sent(NAD0, T1Tpdu::IBlockPcb(), bytes({0x90, 0x00}));
    EXPECT_TRUE(sent == parse(bytes({0x00, 0x00, 0x02, 0x90, 0x00, 0x92})));
    EXPECT_FALSE(sent != parse(bytes({0x00, 0x00, 0x02, 0x90, 0x00, 0x92})));
    EXPECT_TRUE(sent != parse(bytes({0x00, 0x00, 0x02, 0x90, 0x00, 0x93})));
    EXPECT_TRUE(sent != parse(bytes({0x01, 0x00, 0x02, 0x90, 0x00, 0x93})));
}

TEST(T1TpduTest, SerializesIntoBuffersAndStrings)
{
    const T1Tpdu block = T1Tpdu::createInfoSizeChangeRequest(NAD0, 0xFA);
    Byte small[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    expectThrowWithText<LengthException>([&] { block.serializeTo(small, sizeof small); },
                                         "buffer too small");
    EXPECT_EQ(ByteString(4, 0xAA), ByteString(small, sizeof small));

    ByteString large(300, 0xAA);
    EXPECT_EQ(5u, block.serializeTo(&large[0], large.size()));
    EXPECT_EQ(bytes({0x00, 0xC1, 0x01, 0xFA, 0x3A}), large.substr(0, 5));
    EXPECT_EQ(ByteString(295, 0xAA), large.substr(5));

    ByteString out(10, 0x77);
    EXPECT_EQ(5u, block.serializeTo(out));
    EXPECT_EQ(bytes({0x00, 0xC1, 0x01, 0xFA, 0x3A}), out);
}
