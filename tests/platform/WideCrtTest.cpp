#include <platform/WideCrt.h>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr std::size_t TIP = 128;

TEST(WideCrtTest, SwprintfFormatsTheConversionsOfTheTrayTexts)
{
    const std::u16string long127(127, u'a');
    const struct
    {
        const char* name;
        int (*format)(WCHAR* buffer);
        int result;
        std::u16string text;
    } cases[] = {
        {"%ls", [](WCHAR* b) { return swprintf(b, TIP, u"%ls!", u"Status \u2013 error"); }, 15,
         u"Status \u2013 error!"},
        {"%s", [](WCHAR* b) { return swprintf(b, TIP, u"<%s>", u"K\u00E4rtchen"); }, 10, u"<K\u00E4rtchen>"},
        {"%s of null", [](WCHAR* b) { return swprintf(b, TIP, u"%s", static_cast<const WCHAR*>(nullptr)); },
         6, u"(null)"},
        {"%c", [](WCHAR* b) { return swprintf(b, TIP, u"Card [%c] inserted", 'E'); }, 17,
         u"Card [E] inserted"},
        {"%lc", [](WCHAR* b) { return swprintf(b, TIP, u"[%lc]", static_cast<int>(u'\u00C4')); }, 3,
         u"[\u00C4]"},
        {"%d and %%", [](WCHAR* b) { return swprintf(b, TIP, u"%d%% of %d", -42, 7); }, 9, u"-42% of 7"},
        {"127 fit", [](WCHAR* b) { return swprintf(b, TIP, u"%ls", std::u16string(127, u'a').c_str()); },
         127, long127},
        {"128 are cut", [](WCHAR* b) { return swprintf(b, TIP, u"%ls", std::u16string(128, u'a').c_str()); },
         -1, long127},
        {"cut in the format", [](WCHAR* b) { return swprintf(b, 4, u"Karte"); }, -1, u"Kar"},
        {"width", [](WCHAR* b) { return swprintf(b, TIP, u"x%5d", 1); }, -1, u""},
        {"hex", [](WCHAR* b) { return swprintf(b, TIP, u"x%x", 1); }, -1, u""},
        {"narrow character", [](WCHAR* b) { return swprintf(b, TIP, u"x%hc", 'E'); }, -1, u""},
        {"%l alone", [](WCHAR* b) { return swprintf(b, TIP, u"x%ld", 1); }, -1, u""},
        {"% at the end", [](WCHAR* b) { return swprintf(b, TIP, u"x%"); }, -1, u""},
        {"null format", [](WCHAR* b) { return swprintf(b, TIP, nullptr); }, -1, u""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WCHAR buffer[TIP + 1];
        wmemset(buffer, u'#', TIP + 1);
        EXPECT_EQ(c.result, c.format(buffer));
        EXPECT_EQ(c.text, buffer);
        EXPECT_EQ(u'#', buffer[TIP]);   // nothing beyond the count
    }
    WCHAR untouched[1] = {u'#'};
    EXPECT_EQ(-1, swprintf(untouched, 0, u"x"));
    EXPECT_EQ(u'#', untouched[0]);
}

TEST(WideCrtTest, StringFunctionsWorkInUtf16Units)
{
    WCHAR text[8];
    wmemset(text, u'#', 8);
    EXPECT_EQ(text, wcscpy(text, u"ab"));
    EXPECT_EQ(2u, wcslen(text));
    EXPECT_EQ(u'#', text[3]);
    EXPECT_EQ(text, wcsncat(text, u"cdefgh", 3));   // at most three, then the terminator
    EXPECT_EQ(std::u16string(u"abcde"), text);
    EXPECT_EQ(text, wcsncat(text, u"\U0001F600", 5));   // a pair counts two
    EXPECT_EQ(7u, wcslen(text));
    EXPECT_EQ(text, wmemcpy(text, u"xyz", 2));
    EXPECT_EQ(std::u16string(u"xycde\U0001F600"), text);
}

} // namespace
