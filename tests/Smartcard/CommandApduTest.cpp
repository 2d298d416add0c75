#include <Smartcard/CommandApdu.h>

#include <kestrova/Exception.h>

#include "support/ExpectThrow.h"
#include "support/SerializableContract.h"

#include <gtest/gtest.h>

#include <optional>

using namespace kestrova;
using kestrova::Smartcard::iso7816::CommandApdu;

namespace {

ByteString header() { return {0x00, 0xD6, 0x01, 0x02}; }

ByteString data(std::size_t n)
{
    ByteString bytes;
    for (std::size_t i = 0; i < n; ++i)
        bytes.push_back(static_cast<Byte>(i * 7 + 1));
    return bytes;
}

} // namespace

TEST(CommandApduTest, ParsesEveryCaseAndReencodesCanonically)
{
    const struct
    {
        const char* name;
        ByteString in;
        std::optional<std::size_t> nc, ne;
        bool extended;
        ByteString out;
    } cases[] = {
        {"1", header(), {}, {}, false, header()},
        {"2S Ne 16", header() + ByteString{0x10}, {}, 16, false, header() + ByteString{0x10}},
        {"2S Ne 256", header() + ByteString{0x00}, {}, 256, false, header() + ByteString{0x00}},
        {"2E Ne 256 to short", header() + ByteString{0x00, 0x01, 0x00}, {}, 256, false,
         header() + ByteString{0x00}},
        {"2E Ne 257", header() + ByteString{0x00, 0x01, 0x01}, {}, 257, true,
         header() + ByteString{0x00, 0x01, 0x01}},
        {"2E Ne 65536", header() + ByteString{0x00, 0x00, 0x00}, {}, 65536, true,
         header() + ByteString{0x00, 0x00, 0x00}},
        {"3S one byte", header() + ByteString{0x01, 0x3F}, 1, {}, false,
         header() + ByteString{0x01, 0x3F}},
        {"3S Nc 255", header() + ByteString{0xFF} + data(255), 255, {}, false,
         header() + ByteString{0xFF} + data(255)},
        {"3E Nc 2 to short", header() + ByteString{0x00, 0x00, 0x02, 0x3F, 0x00}, 2, {}, false,
         header() + ByteString{0x02, 0x3F, 0x00}},
        {"3E Nc 256", header() + ByteString{0x00, 0x01, 0x00} + data(256), 256, {}, true,
         header() + ByteString{0x00, 0x01, 0x00} + data(256)},
        {"3E Nc 65536", header() + ByteString{0x00, 0x00, 0x00} + data(65536), 65536, {}, true,
         header() + ByteString{0x00, 0x00, 0x00} + data(65536)},
        {"4S Nc 2 Ne 256", header() + ByteString{0x02, 0xAA, 0xBB, 0x00}, 2, 256, false,
         header() + ByteString{0x02, 0xAA, 0xBB, 0x00}},
        {"4S Nc 1 Ne 1", header() + ByteString{0x01, 0xAA, 0x01}, 1, 1, false,
         header() + ByteString{0x01, 0xAA, 0x01}},
        {"4E Nc 5 Ne 300", header() + ByteString{0x00, 0x00, 0x05} + data(5) + ByteString{0x01, 0x2C},
         5, 300, true, header() + ByteString{0x00, 0x00, 0x05} + data(5) + ByteString{0x01, 0x2C}},
        {"4E Nc 300 Ne 256", header() + ByteString{0x00, 0x01, 0x2C} + data(300) + ByteString{0x01, 0x00},
         300, 256, true, header() + ByteString{0x00, 0x01, 0x2C} + data(300) + ByteString{0x01, 0x00}},
        {"4E Nc 2 Ne 256 to short", header() + ByteString{0x00, 0x00, 0x02, 0xAA, 0xBB, 0x01, 0x00},
         2, 256, false, header() + ByteString{0x02, 0xAA, 0xBB, 0x00}},
        {"4E Ne 65536", header() + ByteString{0x00, 0x00, 0x01, 0xAA, 0x00, 0x00}, 1, 65536, true,
         header() + ByteString{0x00, 0x00, 0x01, 0xAA, 0x00, 0x00}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CommandApdu apdu(c.in);
        EXPECT_EQ(0x00, apdu.getCLA());
        ASSERT_EQ(c.nc.has_value(), apdu.isLcSet());
        if (c.nc)
        {
            EXPECT_EQ(*c.nc, apdu.getLc());
        }
        ASSERT_EQ(c.ne.has_value(), apdu.isLeSet());
        if (c.ne)
        {
            EXPECT_EQ(*c.ne, apdu.getLe());
        }
        EXPECT_EQ(c.extended, apdu.isExtendedLength());
        EXPECT_EQ(c.out, apdu.serialize());
        expectSerializableContract(apdu);
        // The canonical form parses back to the same command.
        EXPECT_EQ(c.out, CommandApdu(c.out).serialize());
    }
}

TEST(CommandApduTest, RefusesMalformedLengths)
{
    const struct { const char* name; ByteString in; const char* text; } cases[] = {
        {"empty", {}, "command data must be at least 4 bytes to create a command apdu"},
        {"3 bytes", {0x00, 0xA4, 0x04}, "command data must be at least 4 bytes to create a command apdu"},
        {"6 bytes Lc 2", header() + ByteString{0x02, 0x3F}, "apdu data invalid. LC is 2 but should be 1"},
        {"6 bytes Lc 0", header() + ByteString{0x00, 0x3F}, "apdu data invalid. LC is 0 but should be 1"},
        {"4S one byte too many", header() + ByteString{0x02, 0xAA, 0xBB, 0x00, 0x00}, "apdu data invalid"},
        {"3S one byte short", header() + ByteString{0x03, 0xAA, 0xBB}, "apdu data invalid"},
        {"3E one byte short", header() + ByteString{0x00, 0x00, 0x03, 0xAA, 0xBB}, "apdu data invalid"},
        {"4E Le one byte", header() + ByteString{0x00, 0x00, 0x01, 0xAA, 0x00}, "apdu data invalid"},
        {"4E Le three bytes", header() + ByteString{0x00, 0x00, 0x01, 0xAA, 0x00, 0x01, 0x00},
         "apdu data invalid"},
        {"2E with trailing byte", header() + ByteString{0x00, 0x01, 0x00, 0x00}, "apdu data invalid"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        expectThrowWithText<InvalidParameterException>([&] { CommandApdu apdu(c.in); }, c.text);
        expectThrowWithText<InvalidParameterException>(
            [&] { CommandApdu apdu(c.in.data(), c.in.size()); }, c.text);
    }
}

TEST(CommandApduTest, AbsentLengthsAreRefusedByTheirGetters)
{
    const CommandApdu case1(header());
    const CommandApdu case2(header() + ByteString{0x10});
    const CommandApdu case3(header() + ByteString{0x01, 0x3F});
    for (const CommandApdu* apdu : {&case1, &case3})
        expectThrowWithText<InvalidStateException>([&] { apdu->getLe(); },
                                                   "length expected (LE) is not set");
    for (const CommandApdu* apdu : {&case1, &case2})
        expectThrowWithText<InvalidStateException>([&] { apdu->getLc(); },
                                                   "length command (LC) is not set");
}

TEST(CommandApduTest, SetLeChangesTheEncodingAndRefusesWhatNoEncodingCarries)
{
    const struct { std::size_t ne; ByteString out; } accepted[] = {
        {1, header() + ByteString{0x02, 0xAA, 0xBB, 0x01}},
        {256, header() + ByteString{0x02, 0xAA, 0xBB, 0x00}},
        {257, header() + ByteString{0x00, 0x00, 0x02, 0xAA, 0xBB, 0x01, 0x01}},
        {65536, header() + ByteString{0x00, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x00}},
    };
    for (const auto& c : accepted)
    {
        CommandApdu apdu(header() + ByteString{0x02, 0xAA, 0xBB});
        apdu.setLe(c.ne);
        EXPECT_EQ(c.ne, apdu.getLe());
        EXPECT_EQ(c.out, apdu.serialize()) << c.ne;
    }

    CommandApdu apdu(header() + ByteString{0x10});
    for (std::size_t ne : {std::size_t(0), std::size_t(65537), std::size_t(-1)})
    {
        expectThrowWithText<InvalidParameterException>(
            [&] { apdu.setLe(ne); }, "length expected (" + std::to_string(ne) + ") must be 1 to 65536");
        EXPECT_EQ(16u, apdu.getLe());
    }

    // A copy is a value of its own.
    CommandApdu copy(apdu);
    copy.setLe(32);
    EXPECT_EQ(16u, apdu.getLe());
}

TEST(CommandApduTest, LengthCodecsMapTheirLimitsToZero)
{
    EXPECT_EQ(0x00, CommandApdu::ShortLength(std::size_t(256)).getByte());
    EXPECT_EQ(0xFF, CommandApdu::ShortLength(std::size_t(255)).getByte());
    EXPECT_EQ(256u, CommandApdu::ShortLength(Byte(0x00)).toCount());
    const CommandApdu::ExtendedLength max(std::size_t(65536));
    EXPECT_EQ(0x00, max.getHigh());
    EXPECT_EQ(0x00, max.getLow());
    EXPECT_EQ(65536u, max.toCount());
    EXPECT_EQ(300u, CommandApdu::ExtendedLength(0x01, 0x2C).toCount());
    expectThrowWithText<InvalidParameterException>(
        [] { CommandApdu::ShortLength(std::size_t(257)); }, "length (257) exceeds 256");
    expectThrowWithText<InvalidParameterException>(
        [] { CommandApdu::ExtendedLength(std::size_t(65537)); }, "length (65537) exceeds 65536");
}
