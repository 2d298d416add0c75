#include <kestrova/Exception.h>
#include <kestrova/Split.h>

#include "support/ExpectThrow.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kestrova;

TEST(SplitTest, SplitIntoPartsCutsFullPartsAndARest)
{
    const struct { std::size_t size, partSize; std::vector<std::size_t> parts; } cases[] = {
        {500, 250, {250, 250}},
        {501, 250, {250, 250, 1}},
        {250, 250, {250}},
        {251, 250, {250, 1}},
        {10, 250, {10}},
        {0, 250, {0}},
        {3, 1, {1, 1, 1}},
    };
    for (const auto& c : cases)
    {
        ByteString bytes;
        for (std::size_t i = 0; i < c.size; ++i)
            bytes.push_back(static_cast<Byte>(i));
        const auto parts = splitIntoParts(bytes, c.partSize);
        std::vector<std::size_t> sizes;
        ByteString joined;
        for (const ByteString& part : *parts)
        {
            sizes.push_back(part.size());
            joined += part;
        }
        EXPECT_EQ(c.parts, sizes) << c.size << " by " << c.partSize;
        EXPECT_EQ(bytes, joined) << c.size << " by " << c.partSize;
    }
}

TEST(SplitTest, SplitIntoPartsRefusesPartSizeZero)
{
    for (const ByteString& bytes : {ByteString(), ByteString{0x01}})
        expectThrowWithText<InvalidParameterException>([&] { splitIntoParts(bytes, 0); },
                                                       "part size (0) has to be greater than 0");
}

TEST(SplitTest, SplitAtKeepsEmptyParts)
{
    using Parts = std::list<std::string>;
    const struct { const char* text; Parts parts; } cases[] = {
        {"a,b", {"a", "b"}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a", ""}},
        {",a", {"", "a"}},
        {",", {"", ""}},
        {"", {""}},
        {"kestrova.Smartcard:7", {"kestrova.Smartcard:7"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.parts, *splitAt(c.text, ',')) << c.text;
}
