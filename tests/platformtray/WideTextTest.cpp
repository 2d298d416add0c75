// The UTF-8 conversions that the core platform library and the window
// library share: one decoder, which the core's calls use to refuse bad text
// and the window calls use to replace it.

#include "../../platform/tray/WideText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const WCHAR REPLACED = u'\xFFFD';

TEST(WideTextTest, Utf8IsRefusedByTheCoreAndReplacedByteForByteByTheWindowCalls)
{
    const struct
    {
        const char* name;
        std::string utf8;
        bool wellFormed;
        std::u16string replaced;   // what the window calls make of it
    } cases[] = {
        {"one to four bytes", "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true, u"a\u00E4\u20AC\U0001F600"},
        {"empty", "", true, u""},
        {"overlong", "\xC0\x80z", false, {REPLACED, REPLACED, u'z'}},
        {"surrogate", "\xED\xA0\x80", false, {REPLACED, REPLACED, REPLACED}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, {REPLACED, REPLACED, REPLACED, REPLACED}},
        {"cut short", "a\xE2\x82", false, {u'a', REPLACED, REPLACED}},
        {"lone continuation byte", "\x80" "b", false, {REPLACED, u'b'}},
        {"no lead byte", "\xF8\x88\x80\x80\x80", false, std::u16string(5, REPLACED)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::u16string strict = u"left over";
        EXPECT_EQ(c.wellFormed, platform::detail::fromUtf8(c.utf8, strict));
        if (c.wellFormed)
        {
            EXPECT_EQ(c.replaced, strict);
        }
        EXPECT_EQ(c.replaced, platform::tray::fromUtf8(c.utf8));
    }
}

TEST(WideTextTest, CharactersThatAreNoScalarValueAreRefusedOrReplaced)
{
    // A character above U+FFFF is a surrogate pair of UTF-16 code units.
    const std::u16string good{u'a', 0x00E4, 0x20AC, 0xD83D, 0xDE00};
    std::u16string wide;
    ASSERT_TRUE(platform::detail::fromUtf8("a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", wide));
    EXPECT_EQ(good, wide);
    std::string strict;
    ASSERT_TRUE(platform::detail::toUtf8(good.c_str(), strict));
    EXPECT_EQ("a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", strict);
    EXPECT_EQ(strict, platform::tray::toUtf8(good));

    const struct
    {
        const char* name;
        std::u16string text;
        std::string replaced;
    } cases[] = {
        {"lone high", {u'a', 0xD800, u'b'}, "a\xEF\xBF\xBD" "b"},
        {"lone low", {u'a', 0xDC00, u'b'}, "a\xEF\xBF\xBD" "b"},
        {"pair reversed", {u'a', 0xDE00, 0xD83D}, "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"high at the end", {u'a', 0xD83D}, "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(platform::detail::toUtf8(c.text.c_str(), strict));
        EXPECT_EQ(c.replaced, platform::tray::toUtf8(c.text));
    }
    EXPECT_FALSE(platform::detail::toUtf8(nullptr, strict));
    // The window calls convert the whole string, null characters included.
    EXPECT_EQ(std::string("a\0b", 3), platform::tray::toUtf8(std::u16string(u"a\0b", 3)));
}

} // namespace
