#include "TestResources.h"

#include "support/ScopedEnvironment.h"

#include <platform/WideCrt.h>
#include <platform/Win32Resource.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// Restores the locale variables that a test sets, and the thread's language.
class LocaleTest : public ::testing::Test
{
protected:
    ~LocaleTest() override { SetThreadUILanguage(0); }

    ScopedEnvironment mEnvironment;
};

TEST_F(LocaleTest, UserInterfaceLanguageComesFromTheLocale)
{
    const struct
    {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        LANGID expected;
    } cases[] = {
        {nullptr, nullptr, "de_DE.UTF-8", 0x0407},
        {nullptr, nullptr, "de", 0x0407},
        {nullptr, nullptr, "de_AT", 0x0407},
        {nullptr, nullptr, "en_US.UTF-8", 0x0409},
        {nullptr, nullptr, "fr_FR", 0x0409},
        {nullptr, nullptr, "C", 0x0409},
        {nullptr, nullptr, "dex", 0x0409},
        {nullptr, nullptr, nullptr, 0x0409},
        {nullptr, "de_CH", "en_GB", 0x0407},
        {"en_US", "de_DE", "de_DE", 0x0409},
        {"", "de_DE", "en_US", 0x0407},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " " + (c.lcMessages ? c.lcMessages : "-") +
                     " " + (c.lang ? c.lang : "-"));
        const char* values[] = {c.lcAll, c.lcMessages, c.lang};
        const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
        for (int i = 0; i < 3; ++i)
            mEnvironment.set(names[i], values[i]);
        EXPECT_EQ(c.expected, GetThreadUILanguage());
    }
    // A language set for the thread holds over the locale.
    EXPECT_EQ(7, SetThreadUILanguage(7));
    EXPECT_EQ(7, GetThreadUILanguage());
}

TEST_F(LocaleTest, StringsComeInTheThreadsLanguageElseInEnglish)
{
    const struct
    {
        LANGID language;
        UINT id;
        const WCHAR* expected;
    } cases[] = {
        {MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), TEST_STRING_GREETING, u"Hello"},
        {LANG_GERMAN, TEST_STRING_GREETING, u"Hallo"},
        {MAKELANGID(LANG_GERMAN, 0x02), TEST_STRING_GREETING, u"Hallo"},
        {0x0C, TEST_STRING_GREETING, u"Bonjour"},
        {0x10, TEST_STRING_GREETING, u"Hello"},   // Italian: none, English it is
        {LANG_GERMAN, TEST_STRING_ENGLISH_ONLY, u"Only in English \u2013 with a dash"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.language);
        SetThreadUILanguage(c.language);
        WCHAR buffer[100];
        EXPECT_EQ(static_cast<int>(wcslen(c.expected)), LoadStringW(nullptr, c.id, buffer, 100));
        EXPECT_EQ(std::u16string(c.expected), buffer);
    }
}

// The thread's language is the locale's again at the end.
class LoadStringTest : public ::testing::Test
{
protected:
    ~LoadStringTest() override { SetThreadUILanguage(0); }
};

TEST_F(LoadStringTest, CutsToTheBufferAndRefusesWhatIsNotThere)
{
    SetThreadUILanguage(LANG_ENGLISH);
    WCHAR buffer[4] = {u'x', u'x', u'x', u'x'};
    EXPECT_EQ(3, LoadStringW(nullptr, TEST_STRING_GREETING, buffer, 4));
    EXPECT_EQ(std::u16string(u"Hel"), buffer);

    EXPECT_EQ(0, LoadStringW(nullptr, TEST_STRING_MISSING, buffer, 4));
    EXPECT_EQ(ERROR_RESOURCE_NAME_NOT_FOUND, GetLastError());
    EXPECT_EQ(u'\0', buffer[0]);

    EXPECT_EQ(0, LoadStringW(nullptr, TEST_STRING_GREETING, buffer, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(LoadIconTest, HandsOutOneSharedHandleForEachIcon)
{
    const HICON first = LoadIconW(nullptr, MAKEINTRESOURCEW(TEST_ICON_FIRST));
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(TEST_ICON_FIRST)));
    EXPECT_NE(first, LoadIconW(nullptr, MAKEINTRESOURCEW(TEST_ICON_SECOND)));
    ASSERT_NE(nullptr, platform::iconOfHandle(first));
    EXPECT_EQ(TEST_ICON_FIRST, platform::iconOfHandle(first)->id);

    EXPECT_EQ(nullptr, LoadIconW(nullptr, MAKEINTRESOURCEW(999)));
    EXPECT_EQ(ERROR_RESOURCE_NAME_NOT_FOUND, GetLastError());
    int notAnIcon = 0;
    EXPECT_EQ(nullptr, platform::iconOfHandle(&notAnIcon));
}

TEST(ModuleTest, FileNameIsTheProgramsPathCutToTheBuffer)
{
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    ASSERT_GT(length, 4);
    const std::u16string expected(path, path + length);

    WCHAR buffer[4096];
    EXPECT_EQ(static_cast<DWORD>(length), GetModuleFileNameW(nullptr, buffer, 4096));
    EXPECT_EQ(expected, buffer);
    EXPECT_EQ(static_cast<DWORD>(length), GetModuleFileNameW(GetModuleHandleW(nullptr), buffer, 4096));

    WCHAR small[5];
    EXPECT_EQ(5u, GetModuleFileNameW(nullptr, small, 5));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(expected.substr(0, 4), small);

    EXPECT_EQ(nullptr, GetModuleHandleW(u"other.dll"));
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
}

} // namespace
