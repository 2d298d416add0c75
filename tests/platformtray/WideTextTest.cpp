// The UTF-8 conversions that the core platform library and the window
// library share: one decoder, which the core's calls use to refuse bad text
// and the window calls use to replace it.

#include "../../platform/tray/WideText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const wchar_t REPLACED = L'\xFFFD';

TEST(WideTextTest, Utf8IsRefusedByTheCoreAndReplacedByteForByteByTheWindowCalls)
{
    const struct
    {
        const char* name;
        std::string utf8;
        bool wellFormed;
        std::wstring replaced;   // what the window calls make of it
    } cases[] = {
        {"one to four bytes", "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true, L"a\u00E4\u20AC\U0001F600"},
        {"empty", "", true, L""},
        {"overlong", "\xC0\x80z", false, {REPLACED, REPLACED, L'z'}},
        {"surrogate", "\xED\xA0\x80", false, {REPLACED, REPLACED, REPLACED}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, {REPLACED, REPLACED, REPLACED, REPLACED}},
        {"cut short", "a\xE2\x82", false, {L'a', REPLACED, REPLACED}},
        {"lone continuation byte", "\x80" "b", false, {REPLACED, L'b'}},
        {"no lead byte", "\xF8\x88\x80\x80\x80", false, std::wstring(5, REPLACED)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::wstring strict = L"left over";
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
    const std::wstring good(L"a\u00E4\u20AC\U0001F600");
    std::string strict;
    ASSERT_TRUE(platform::detail::toUtf8(good.c_str(), strict));
    EXPECT_EQ("a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", strict);
    EXPECT_EQ(strict, platform::tray::toUtf8(good));

    for (const wchar_t bad : {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000)})
    {
        SCOPED_TRACE(static_cast<unsigned>(bad));
        const std::wstring text{L'a', bad, L'b'};
        EXPECT_FALSE(platform::detail::toUtf8(text.c_str(), strict));
        EXPECT_EQ("a\xEF\xBF\xBD" "b", platform::tray::toUtf8(text));
    }
    EXPECT_FALSE(platform::detail::toUtf8(nullptr, strict));
    // The window calls convert the whole string, null characters included.
    EXPECT_EQ(std::string("a\0b", 3), platform::tray::toUtf8(std::wstring(L"a\0b", 3)));
}

} // namespace
