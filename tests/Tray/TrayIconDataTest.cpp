#include "orvalstat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

namespace {

struct TrayState
{
    LONG systemError;
    DWORD mask;
    WORD active;
    WORD inUse;
};

struct Expected
{
    const WCHAR* tip;
    UINT icon;
};

UINT iconOf(const NOTIFYICONDATAW& data)
{
    const platform::IconResource* icon = platform::iconOfHandle(data.hIcon);
    return icon != nullptr ? icon->id : 0;
}

NOTIFYICONDATAW buildFor(const TrayState& state, HWND window)
{
    systemError = state.systemError;
    cardDriveMask = state.mask;
    activeDriveIndex = state.active;
    inUseDriveIndex = state.inUse;
    NOTIFYICONDATAW data;
    std::memset(&data, 0xAB, sizeof data);   // every field must be set
    BuildTrayIconData(GetModuleHandleW(nullptr), window, &data);
    return data;
}

// The first matching rule decides: system error, in use, a card, none. A
// card without an active drive names the lowest drive of the mask. The
// in-use drive is the one the watcher took, also when the driver has
// reported another active drive since.
const TrayState STATES[] = {
    {1, 0x10, 4, 4},
    {0, 0x10, 4, 4},
    {0, 0x14, 2, 4},
    {0, 0x10, 4, NO_DRIVE},
    {0, 0, NO_DRIVE, NO_DRIVE},
    {0, 0x14, NO_DRIVE, NO_DRIVE},
    {0, 0x02000001, 25, NO_DRIVE},
    {0, 0, 4, NO_DRIVE},
};

void checkTable(LANGID language, const Expected (&expected)[std::size(STATES)])
{
    SetThreadUILanguage(language);
    LoadTrayStrings(GetModuleHandleW(nullptr));
    const HWND window = reinterpret_cast<HWND>(0x1234);
    for (std::size_t i = 0; i < std::size(STATES); ++i)
    {
        SCOPED_TRACE(i);
        const NOTIFYICONDATAW data = buildFor(STATES[i], window);
        EXPECT_EQ(std::u16string(expected[i].tip), data.szTip);
        EXPECT_EQ(expected[i].icon, iconOf(data));
        EXPECT_EQ(sizeof(NOTIFYICONDATAW), data.cbSize);
        EXPECT_EQ(window, data.hWnd);
        EXPECT_EQ(3192u, data.uID);
        EXPECT_EQ(7u, data.uFlags);
        EXPECT_EQ(0x401u, data.uCallbackMessage);
    }
}

TEST(TrayIconDataTest, EnglishTooltipsAndIcons)
{
    const Expected expected[] = {
        {u"kestrova PC/SC QZ Status \u2013 System error", 133},
        {u"kestrova PC/SC QZ Status - Card [E] in use", 135},
        {u"kestrova PC/SC QZ Status - Card [E] in use", 135},
        {u"kestrova PC/SC QZ Status - Card [E] inserted", 134},
        {u"kestrova PC/SC QZ Status - No card present", 133},
        {u"kestrova PC/SC QZ Status - Card [C] inserted", 134},
        {u"kestrova PC/SC QZ Status - Card [Z] inserted", 134},
        {u"kestrova PC/SC QZ Status - No card present", 133},
    };
    checkTable(LANG_ENGLISH, expected);
}

TEST(TrayIconDataTest, GermanTooltipsAndIcons)
{
    const Expected expected[] = {
        {u"kestrova PC/SC QZ Status \u2013 Systemfehler", 133},
        {u"kestrova PC/SC QZ Status - Karte [E] in Benutzung", 135},
        {u"kestrova PC/SC QZ Status - Karte [E] in Benutzung", 135},
        {u"kestrova PC/SC QZ Status - Karte [E] eingelegt", 134},
        {u"kestrova PC/SC QZ Status - Karte nicht vorhanden", 133},
        {u"kestrova PC/SC QZ Status - Karte [C] eingelegt", 134},
        {u"kestrova PC/SC QZ Status - Karte [Z] eingelegt", 134},
        {u"kestrova PC/SC QZ Status - Karte nicht vorhanden", 133},
    };
    checkTable(LANG_GERMAN, expected);
}

TEST(TrayIconDataTest, DashOfTheSystemErrorIsOneUtf16Unit)
{
    for (const LANGID language : {LANG_ENGLISH, LANG_GERMAN})
    {
        SCOPED_TRACE(language);
        SetThreadUILanguage(language);
        WCHAR text[MAX_LOADSTRING];
        ASSERT_EQ(39, LoadStringW(GetModuleHandleW(nullptr), IDS_SYSTEM_ERROR, text, MAX_LOADSTRING));
        EXPECT_EQ(0x2013, text[25]);   // "kestrova PC/SC QZ Status \u2013 ..."
    }
}

TEST(TrayIconDataTest, MenuTextsFollowTheLanguage)
{
    SetThreadUILanguage(LANG_GERMAN);
    LoadTrayStrings(GetModuleHandleW(nullptr));
    EXPECT_EQ(std::u16string(u"Beenden"), szExit);
    EXPECT_EQ(std::u16string(u"Info"), szInfo);
    EXPECT_EQ(std::u16string(u"KSQZTRAY"), szInstanceName);
    SetThreadUILanguage(LANG_ENGLISH);
    LoadTrayStrings(GetModuleHandleW(nullptr));
    EXPECT_EQ(std::u16string(u"Exit"), szExit);
    EXPECT_EQ(std::u16string(u"kestrova PC/SC QZ Status"), szTitle);
}

} // namespace
