#include "TestResources.h"

#include "../../platform/tray/ConsoleShell.h"

#include <platform/WideCrt.h>
#include <platform/Win32Shell.h>
#include <platform/testing/ShellRecorder.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using platform::testing::ShellCall;

LRESULT QuietProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(window, message, wParam, lParam);
}

// A window of this thread and an icon record for it.
class NotifyIconTest : public ::testing::Test
{
protected:
    NotifyIconTest()
    {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = QuietProc;
        windowClass.lpszClassName = u"IconOwner";
        RegisterClassExW(&windowClass);
        mWindow = CreateWindowExW(0, u"IconOwner", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        mData.cbSize = sizeof mData;
        mData.hWnd = mWindow;
        mData.uID = 7;
        mData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        mData.uCallbackMessage = WM_USER + 1;
        mData.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(TEST_ICON_FIRST));
        wcscpy(mData.szTip, u"first tip");
    }

    platform::testing::ShellRecorder mRecorder;
    HWND mWindow = nullptr;
    NOTIFYICONDATAW mData{};
};

TEST_F(NotifyIconTest, AddModifyDeleteFollowTheIconsLife)
{
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &mData));   // not there yet
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &mData));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &mData));      // there already
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

    // A change of the tip alone keeps picture and callback.
    NOTIFYICONDATAW tipOnly{};
    tipOnly.cbSize = sizeof tipOnly;
    tipOnly.hWnd = mWindow;
    tipOnly.uID = 7;
    tipOnly.uFlags = NIF_TIP;
    wcscpy(tipOnly.szTip, u"second tip");
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &tipOnly));
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &mData));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &mData));

    const auto calls = mRecorder.calls();
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(ShellCall::ADD_ICON, calls[0].kind);
    EXPECT_EQ(u"first tip", calls[0].icon.tip);
    EXPECT_EQ(TEST_ICON_FIRST, calls[0].iconResource);
    EXPECT_EQ(static_cast<UINT>(WM_USER + 1), calls[0].icon.callbackMessage);
    EXPECT_EQ(ShellCall::MODIFY_ICON, calls[1].kind);
    EXPECT_EQ(u"second tip", calls[1].icon.tip);
    EXPECT_EQ(TEST_ICON_FIRST, calls[1].iconResource);
    EXPECT_EQ(static_cast<UINT>(WM_USER + 1), calls[1].icon.callbackMessage);
    EXPECT_EQ(ShellCall::DELETE_ICON, calls[2].kind);
}

TEST_F(NotifyIconTest, RefusedRecordsChangeNothing)
{
    const struct
    {
        const char* name;
        void (*spoil)(NOTIFYICONDATAW&);
        DWORD error;
    } cases[] = {
        {"wrong size", [](NOTIFYICONDATAW& d) { d.cbSize = sizeof(NOTIFYICONDATAW) - 8; },
         ERROR_INVALID_PARAMETER},
        {"balloon flag", [](NOTIFYICONDATAW& d) { d.uFlags |= 0x10; }, ERROR_INVALID_PARAMETER},
        {"no such window", [](NOTIFYICONDATAW& d) { d.hWnd = reinterpret_cast<HWND>(0x4); },
         ERROR_INVALID_WINDOW_HANDLE},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        NOTIFYICONDATAW data = mData;
        c.spoil(data);
        EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data));
        EXPECT_EQ(c.error, GetLastError());
    }
    EXPECT_FALSE(Shell_NotifyIconW(5, &mData));
    EXPECT_TRUE(mRecorder.calls().empty());
}

TEST(NotifyIconDataTest, IsLaidOutAsOnTheTargetPlatform)
{
    EXPECT_EQ(2u, sizeof(WCHAR));
    EXPECT_EQ(128u * 2, sizeof(NOTIFYICONDATAW::szTip));
    EXPECT_EQ(976u, sizeof(NOTIFYICONDATAW));
}

TEST_F(NotifyIconTest, TipIsCutTo127Characters)
{
    wmemset(mData.szTip, u'a', 128);   // no terminator at all
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &mData));
    EXPECT_EQ(std::u16string(127, u'a'), mRecorder.calls().at(0).icon.tip);
}

TEST_F(NotifyIconTest, ClickOfTheRecorderReachesTheWindowAsItsCallback)
{
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &mData));
    ASSERT_TRUE(mRecorder.click(WM_RBUTTONDOWN));
    MSG message{};
    ASSERT_TRUE(GetMessageW(&message, nullptr, 0, 0));
    EXPECT_EQ(mWindow, message.hwnd);
    EXPECT_EQ(static_cast<UINT>(WM_USER + 1), message.message);
    EXPECT_EQ(7u, message.wParam);
    EXPECT_EQ(static_cast<LPARAM>(WM_RBUTTONDOWN), message.lParam);
}

TEST(ConsoleShellTest, PrintsALineForEveryChangeOfAnIcon)
{
    std::FILE* output = std::tmpfile();
    ASSERT_NE(nullptr, output);
    platform::tray::ConsoleShell shell(output);
    platform::ShellIcon icon;
    icon.icon = LoadIconW(nullptr, MAKEINTRESOURCEW(TEST_ICON_SECOND));
    icon.tip = u"Status \u2013 System error";
    shell.addIcon(icon);
    icon.icon = nullptr;
    icon.tip = u"Card [E] inserted";
    shell.modifyIcon(icon);
    shell.deleteIcon(nullptr, 0);
    EXPECT_EQ(0u, shell.trackPopupMenu({{1, u"Exit"}}, 0, 0, 0, nullptr));

    std::rewind(output);
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, output) != nullptr)
        text += buffer;
    std::fclose(output);
    EXPECT_EQ("tray icon added: icon 21, \"Status \xE2\x80\x93 System error\"\n"
              "tray icon changed: icon 0, \"Card [E] inserted\"\n"
              "tray icon removed\n",
              text);
}

} // namespace
