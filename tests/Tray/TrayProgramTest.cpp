#include "TrayProgramFixture.h"

#include <platform/WideCrt.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

const std::string PRODUCT_VERSION_TEXT = KS_PRODUCT_VERSION;
const std::u16string PRODUCT_VERSION(PRODUCT_VERSION_TEXT.begin(), PRODUCT_VERSION_TEXT.end());

TEST_F(TrayProgramTest, StartsWithTheSystemErrorUntilTheReaderIsRead)
{
    mService.setRunning(false);
    start();
    const auto added = mRecorder.calls().front();
    EXPECT_EQ(u"kestrova PC/SC QZ Status \u2013 System error", added.icon.tip);
    EXPECT_EQ(133u, added.iconResource);
    EXPECT_EQ(3192u, added.icon.id);
    EXPECT_EQ(0x401u, added.icon.callbackMessage);

    mService.setRunning(true);
    EXPECT_TRUE(waitForTip(u"kestrova PC/SC QZ Status - No card present"));
}

TEST_F(TrayProgramTest, EitherButtonOpensTheMenuWithExitAboveInfo)
{
    start();
    mRecorder.setCursorPosition({300, 400});
    ASSERT_TRUE(mRecorder.click(WM_LBUTTONDOWN));
    ASSERT_TRUE(mRecorder.click(WM_LBUTTONUP));   // no menu for this one
    ASSERT_TRUE(mRecorder.click(WM_RBUTTONDOWN));
    ASSERT_TRUE(mRecorder.waitForCount(ShellCall::TRACK_MENU, 2));

    const auto calls = mRecorder.calls();
    std::vector<ShellCall> menus;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(menus),
                 [](const ShellCall& c) { return c.kind == ShellCall::TRACK_MENU; });
    ASSERT_EQ(2u, menus.size());
    for (const auto& menu : menus)
    {
        ASSERT_EQ(2u, menu.menu.size());
        EXPECT_EQ(u"Exit", menu.menu[0].text);
        EXPECT_EQ(static_cast<UINT_PTR>(IDM_EXIT), menu.menu[0].command);
        EXPECT_EQ(u"Info", menu.menu[1].text);
        EXPECT_EQ(static_cast<UINT_PTR>(IDM_ABOUT), menu.menu[1].command);
        EXPECT_EQ(TPM_BOTTOMALIGN, menu.menuFlags);
        EXPECT_EQ(300, menu.menuAt.x);
        EXPECT_EQ(400, menu.menuAt.y);
        EXPECT_EQ(trayWindow, menu.window);
    }
    // The window comes to the foreground before each menu.
    std::vector<ShellCall::Kind> order;
    for (const auto& call : calls)
    {
        if (call.kind == ShellCall::FOREGROUND)
        {
            EXPECT_EQ(trayWindow, call.window);
        }
        if (call.kind == ShellCall::FOREGROUND || call.kind == ShellCall::TRACK_MENU)
            order.push_back(call.kind);
    }
    EXPECT_EQ((std::vector<ShellCall::Kind>{ShellCall::FOREGROUND, ShellCall::TRACK_MENU,
                                            ShellCall::FOREGROUND, ShellCall::TRACK_MENU}),
              order);
}

// The versions that the about box shows once it is open: item 145, item 146.
std::pair<std::u16string, std::u16string> versionsShown(const platform::testing::ShellRecorder& recorder)
{
    std::pair<std::u16string, std::u16string> shown;
    for (const auto& call : recorder.calls())
    {
        if (call.kind == ShellCall::DIALOG_TEXT && call.itemId == IDC_TRAY_VERSION)
            shown.first = call.text;
        if (call.kind == ShellCall::DIALOG_TEXT && call.itemId == IDC_DRIVER_VERSION)
            shown.second = call.text;
    }
    return shown;
}

TEST_F(TrayProgramTest, InfoAndItsAcceleratorsOpenTheAboutBox)
{
    start();
    mRecorder.chooseFromNextMenu(IDM_ABOUT);
    ASSERT_TRUE(mRecorder.click(WM_LBUTTONDOWN));
    ASSERT_TRUE(mRecorder.waitForCount(ShellCall::DIALOG_TEXT, 2));
    // The test program has a version record; no driver library is found.
    EXPECT_EQ(std::make_pair(PRODUCT_VERSION, std::u16string(u"V ?.?.?.?")), versionsShown(mRecorder));
    ASSERT_TRUE(mRecorder.pressDialogButton(IDOK));
    ASSERT_TRUE(mRecorder.waitForCount(ShellCall::DIALOG_CLOSED, 1));

    // Alt + '?' and Alt + '/' reach the hidden window as system characters.
    const LPARAM ALT = LPARAM{1} << 29;
    PostMessageW(trayWindow, WM_SYSCHAR, '?', ALT);
    ASSERT_TRUE(mRecorder.waitForCount(ShellCall::DIALOG_OPENED, 2));
    ASSERT_TRUE(mRecorder.pressDialogButton(IDCANCEL));
    PostMessageW(trayWindow, WM_SYSCHAR, '/', ALT);
    ASSERT_TRUE(mRecorder.waitForCount(ShellCall::DIALOG_OPENED, 3));
    ASSERT_TRUE(mRecorder.pressDialogButton(IDOK));
    ASSERT_TRUE(mRecorder.waitForCount(ShellCall::DIALOG_CLOSED, 3));

    const auto calls = mRecorder.calls();
    const auto opened = std::find_if(calls.begin(), calls.end(),
                                     [](const ShellCall& c) { return c.kind == ShellCall::DIALOG_OPENED; });
    ASSERT_NE(calls.end(), opened);
    EXPECT_EQ(static_cast<UINT>(IDD_ABOUTBOX), opened->dialog.templateId);
    EXPECT_EQ(u"kestrova PC/SC QZ Status - Info", opened->dialog.caption);
    EXPECT_EQ(trayWindow, opened->dialog.owner);
    std::vector<std::pair<int, std::u16string>> items;
    for (const auto& item : opened->dialog.items)
        items.emplace_back(item.id, item.text);
    const std::vector<std::pair<int, std::u16string>> expected = {
        {IDC_ABOUT_ICON, u""},       {IDC_STATIC, u"orvalstat.exe"}, {IDC_TRAY_VERSION, u"V ?.?.?.?"},
        {IDC_STATIC, u"orvalrd.dll"}, {IDC_DRIVER_VERSION, u"V ?.?.?.?"}, {IDOK, u"OK"},
    };
    EXPECT_EQ(expected, items);

    std::vector<INT_PTR> results;
    for (const auto& call : calls)
        if (call.kind == ShellCall::DIALOG_CLOSED)
            results.push_back(call.result);
    EXPECT_EQ((std::vector<INT_PTR>{IDOK, IDCANCEL, IDOK}), results);
}

TEST_F(TrayProgramTest, AboutBoxShowsTheDriverLibrarysVersionWhereItIsFound)
{
    mEnvironment.set("LD_LIBRARY_PATH", TEST_DRIVER_LIBRARY_DIR);
    start();
    mRecorder.chooseFromNextMenu(IDM_ABOUT);
    ASSERT_TRUE(mRecorder.click(WM_LBUTTONDOWN));
    ASSERT_TRUE(mRecorder.waitForCount(ShellCall::DIALOG_TEXT, 2));
    EXPECT_EQ(std::make_pair(PRODUCT_VERSION, PRODUCT_VERSION), versionsShown(mRecorder));
    ASSERT_TRUE(mRecorder.pressDialogButton(IDOK));
}

TEST(ReadProductVersionTest, CopiesTheVersionOnlyWhenItFitsWhole)
{
    WCHAR program[MODULE_PATH_LENGTH];
    ASSERT_GT(GetModuleFileNameW(nullptr, program, MODULE_PATH_LENGTH), 0u);
    const DWORD needed = static_cast<DWORD>(PRODUCT_VERSION.size() + 1);
    WCHAR version[VERSION_TEXT_LENGTH];

    ASSERT_TRUE(ReadProductVersion(program, version, needed));
    EXPECT_EQ(PRODUCT_VERSION, version);

    wmemset(version, u'#', VERSION_TEXT_LENGTH);
    EXPECT_FALSE(ReadProductVersion(program, version, needed - 1));   // a cut version would lie
    EXPECT_EQ(std::u16string(VERSION_TEXT_LENGTH, u'#'), std::u16string(version, VERSION_TEXT_LENGTH));
    EXPECT_FALSE(ReadProductVersion(u"/nonexistent/orvalrd.dll", version, VERSION_TEXT_LENGTH));
}

TEST_F(TrayProgramTest, ExitRemovesTheIconAndEndsWithNoThreadLeft)
{
    start();
    ASSERT_TRUE(waitForTip(u"kestrova PC/SC QZ Status - No card present"));
    const HWND window = trayWindow;

    EXPECT_EQ(0, exitThroughTheMenu());
    const auto calls = mRecorder.calls();
    EXPECT_EQ(ShellCall::DELETE_ICON, calls.back().kind);
    EXPECT_EQ(3192u, calls.back().icon.id);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(0u, mService.openContexts());
    EXPECT_EQ(0u, mThreads->waitForCount(0));
    // The pause after the pipe thread's start and the one after Exit.
    const auto sleeps = mSleeper.requests();
    EXPECT_EQ(2, std::count(sleeps.begin(), sleeps.end(), 500u));
}

TEST_F(TrayProgramTest, GermanUserInterfaceShowsGermanTexts)
{
    mEnvironment.set("LANG", "de_DE.UTF-8");
    mService.setRunning(false);
    start();
    EXPECT_EQ(u"kestrova PC/SC QZ Status \u2013 Systemfehler", mRecorder.calls().front().icon.tip);
    ASSERT_TRUE(mRecorder.click(WM_RBUTTONDOWN));
    ASSERT_TRUE(mRecorder.waitForCount(ShellCall::TRACK_MENU, 1));
    const auto calls = mRecorder.calls();
    const auto menu = std::find_if(calls.begin(), calls.end(), [](const ShellCall& c) {
                          return c.kind == ShellCall::TRACK_MENU;
                      })->menu;
    ASSERT_EQ(2u, menu.size());
    EXPECT_EQ(u"Beenden", menu[0].text);
    EXPECT_EQ(u"Info", menu[1].text);
}

// Runs orvalstat as a process of its own with this test's environment; its
// exit status (-1 for a timeout) and what it printed.
std::pair<int, std::string> runProgram()
{
    const char* temporary = std::getenv("TMPDIR");
    std::string output = std::string(temporary != nullptr && *temporary != 0 ? temporary : "/tmp") +
                         "/ks-tray-output-XXXXXX";
    const int fd = ::mkstemp(output.data());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(ORVALSTAT_PATH), nullptr};
    pid_t child = 0;
    EXPECT_EQ(0, ::posix_spawn(&child, ORVALSTAT_PATH, &actions, nullptr, argv, environ));
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(child, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return {-1, ""};
        }
        std::this_thread::yield();
    }
    std::ifstream file(output);
    std::stringstream printed;
    printed << file.rdbuf();
    ::unlink(output.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, printed.str()};
}

TEST_F(TrayProgramTest, SecondInstanceOfTheSameDesktopAndUserEndsAtOnce)
{
    start();
    const auto [status, printed] = runProgram();
    EXPECT_EQ(255, status);   // -1
    EXPECT_EQ("", printed);
}

} // namespace
