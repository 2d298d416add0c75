#include <kestrova/HexBinary.h>

#include <Poco/Exception.h>

#include <gtest/gtest.h>

using namespace kestrova;

TEST(HexBinaryTest, EncodesLowerCaseWithoutSeparators)
{
    EXPECT_EQ("3b00ff", encodeHexBinary({0x3B, 0x00, 0xFF}));
    EXPECT_EQ("", encodeHexBinary({}));
    ByteString all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<Byte>(i));
    const std::string text = encodeHexBinary(all);
    EXPECT_EQ(512u, text.size());   // no line breaks, however long
    EXPECT_EQ(all, decodeHexBinary(text));
}

TEST(HexBinaryTest, DecodesEitherCaseAndSkipsWhiteSpace)
{
    const ByteString expected{0x3B, 0x00, 0xFF};
    for (const char* text : {"3b00ff", "3B00FF", "3B 00 FF", "3B\t00\r\nFF\n"})
        EXPECT_EQ(expected, decodeHexBinary(text)) << text;
    EXPECT_EQ(ByteString(), decodeHexBinary(""));
}

TEST(HexBinaryTest, RefusesMalformedTextInsteadOfTruncating)
{
    for (const char* text : {"3B0", "3B00F", "3G", "3B00GG", "G", "3B-00", "0x3B"})
        EXPECT_THROW(decodeHexBinary(text), Poco::DataFormatException) << text;
}
