#include "TestResources.h"

#include <platform/Win32Thread.h>
#include <platform/Win32Window.h>
#include <platform/testing/ShellRecorder.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr UINT WM_ASK_QUIT = WM_USER + 9;
constexpr UINT WM_PRESS_OK = WM_USER + 5;

struct Received
{
    HWND window;
    UINT message;
    WPARAM wParam;
    DWORD thread;
};

std::mutex gMutex;
std::vector<Received> gReceived;
platform::testing::ShellRecorder* gRecorder = nullptr;

std::vector<Received> received()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gReceived;
}

LRESULT RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gReceived.push_back({window, message, wParam, GetCurrentThreadId()});
    }
    if (message == WM_ASK_QUIT)
        PostQuitMessage(static_cast<int>(wParam));
    if (message == WM_PRESS_OK && gRecorder != nullptr)
        gRecorder->pressDialogButton(IDOK);
    return DefWindowProcW(window, message, wParam, lParam);
}

ATOM registerRecordingClass(const WCHAR* name)
{
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = RecordingProc;
    windowClass.lpszClassName = name;
    return RegisterClassExW(&windowClass);
}

HWND createRecordingWindow()
{
    return CreateWindowExW(0, u"RecordingWindow", u"title", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                           CW_USEDEFAULT, 0, nullptr, nullptr, nullptr, nullptr);
}

// A window owned by this test's thread, with the recording procedure.
class WindowTest : public ::testing::Test
{
protected:
    WindowTest()
    {
        {
            std::lock_guard<std::mutex> lock(gMutex);
            gReceived.clear();
        }
        registerRecordingClass(u"RecordingWindow");
        mWindow = createRecordingWindow();
    }

    // Takes the messages posted so far from this thread's queue, dispatching them.
    std::vector<MSG> drainQueue()
    {
        std::vector<MSG> taken;
        PostQuitMessage(0);
        MSG message{};
        while (GetMessageW(&message, nullptr, 0, 0) > 0)
        {
            taken.push_back(message);
            DispatchMessageW(&message);
        }
        return taken;
    }

    HWND mWindow = nullptr;
};

TEST_F(WindowTest, PostedMessagesReachTheOwningThreadInOrderAndQuitComesAfterThem)
{
    std::promise<std::pair<HWND, DWORD>> created;
    std::promise<void> posted;
    std::promise<int> exitCode;
    std::thread owner([&] {
        const HWND window = createRecordingWindow();
        created.set_value({window, GetCurrentThreadId()});
        // All four wait in the queue before the loop runs: a quit asked for
        // before the last one was posted would rightly end the loop first.
        posted.get_future().wait();
        MSG message{};
        while (GetMessageW(&message, nullptr, 0, 0) > 0)
            DispatchMessageW(&message);
        exitCode.set_value(static_cast<int>(message.wParam));
    });
    const auto [window, ownerThread] = created.get_future().get();

    std::thread poster([window = window] {
        PostMessageW(window, WM_USER + 1, 1, 0);
        PostMessageW(window, WM_USER + 2, 2, 0);
        PostMessageW(window, WM_ASK_QUIT, 5, 0);
        PostMessageW(window, WM_USER + 4, 4, 0);   // still dispatched: quit waits for the queue
    });
    poster.join();
    posted.set_value();
    auto result = exitCode.get_future();
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(5)));
    owner.join();

    EXPECT_EQ(5, result.get());
    const auto messages = received();
    ASSERT_EQ(4u, messages.size());
    const UINT expected[] = {WM_USER + 1, WM_USER + 2, WM_ASK_QUIT, WM_USER + 4};
    for (std::size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(expected[i], messages[i].message);
        EXPECT_EQ(ownerThread, messages[i].thread);
    }
}

TEST_F(WindowTest, DestroyWindowSendsDestroyAndDropsWhatWasPostedToIt)
{
    PostMessageW(mWindow, WM_USER + 1, 0, 0);
    BOOL destroyedElsewhere = TRUE;
    DWORD error = 0;
    std::thread([&] {
        destroyedElsewhere = DestroyWindow(mWindow);
        error = GetLastError();
    }).join();
    EXPECT_FALSE(destroyedElsewhere);
    EXPECT_EQ(ERROR_ACCESS_DENIED, error);

    ASSERT_TRUE(DestroyWindow(mWindow));
    ASSERT_EQ(1u, received().size());
    EXPECT_EQ(static_cast<UINT>(WM_DESTROY), received()[0].message);
    EXPECT_FALSE(IsWindow(mWindow));
    EXPECT_FALSE(PostMessageW(mWindow, WM_USER + 2, 0, 0));
    EXPECT_EQ(ERROR_INVALID_WINDOW_HANDLE, GetLastError());
    EXPECT_TRUE(drainQueue().empty());
}

TEST_F(WindowTest, ClassNamesAreUniqueWithoutRegardToCase)
{
    EXPECT_EQ(0, registerRecordingClass(u"recordingWINDOW"));
    EXPECT_EQ(ERROR_CLASS_ALREADY_EXISTS, GetLastError());

    EXPECT_EQ(nullptr, CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                       nullptr, nullptr));
    EXPECT_EQ(ERROR_CANNOT_FIND_WND_CLASS, GetLastError());

    // Classes stay registered for the process: a name of its own each run.
    static char16_t run = u'A';
    const std::u16string second = std::u16string(u"SecondClass") + run++;
    const ATOM atom = registerRecordingClass(second.c_str());
    ASSERT_NE(0, atom);
    EXPECT_NE(nullptr, CreateWindowExW(0, reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(atom)),
                                       u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(WindowTest, CharacterAcceleratorsSendTheirCommand)
{
    const HACCEL table = LoadAcceleratorsW(nullptr, MAKEINTRESOURCEW(TEST_ACCELERATORS));
    ASSERT_NE(nullptr, table);
    const LPARAM ALT = LPARAM{1} << 29;
    const struct
    {
        const char* name;
        UINT message;
        WPARAM key;
        LPARAM lParam;
        WORD command;   // 0: no accelerator
    } cases[] = {
        {"Alt + ? comes as a system character", WM_SYSCHAR, '?', ALT, TEST_COMMAND_ALT_QUESTION},
        {"? without Alt", WM_CHAR, '?', 0, 0},
        {"system character without the Alt bit", WM_SYSCHAR, '?', 0, 0},
        {"plain x", WM_CHAR, 'x', 0, TEST_COMMAND_PLAIN_X},
        {"Alt + x", WM_SYSCHAR, 'x', ALT, 0},
        {"another character", WM_CHAR, 'y', 0, 0},
        {"virtual keys never match", WM_KEYDOWN, 'K', 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(gMutex);
            gReceived.clear();
        }
        MSG message{mWindow, c.message, c.key, c.lParam, 0, {0, 0}};
        EXPECT_EQ(c.command != 0 ? 1 : 0, TranslateAcceleratorW(mWindow, table, &message));
        const auto messages = received();
        if (c.command == 0)
        {
            EXPECT_TRUE(messages.empty());
            continue;
        }
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ(static_cast<UINT>(WM_COMMAND), messages[0].message);
        EXPECT_EQ(MAKEWPARAM(c.command, 1), messages[0].wParam);
    }
}

TEST_F(WindowTest, PopupMenuShowsItsItemsInOrderAndPostsTheChoice)
{
    platform::testing::ShellRecorder recorder;
    const HMENU menu = CreatePopupMenu();
    ASSERT_TRUE(InsertMenuW(menu, static_cast<UINT>(-1), MF_BYPOSITION | MF_STRING, 1, u"one"));
    ASSERT_TRUE(InsertMenuW(menu, 0, MF_BYPOSITION | MF_STRING, 2, u"two"));
    ASSERT_TRUE(InsertMenuW(menu, 1, MF_BYCOMMAND | MF_STRING, 3, u"three"));   // before command 1

    recorder.chooseFromNextMenu(3);
    EXPECT_TRUE(TrackPopupMenu(menu, TPM_BOTTOMALIGN, 5, 6, 0, mWindow, nullptr));
    recorder.chooseFromNextMenu(2);
    EXPECT_EQ(2, TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, mWindow, nullptr));
    EXPECT_TRUE(TrackPopupMenu(menu, 0, 0, 0, 0, mWindow, nullptr));   // dismissed

    const auto calls = recorder.calls();
    ASSERT_EQ(3u, calls.size());
    ASSERT_EQ(3u, calls[0].menu.size());
    EXPECT_EQ(u"two", calls[0].menu[0].text);
    EXPECT_EQ(u"three", calls[0].menu[1].text);
    EXPECT_EQ(u"one", calls[0].menu[2].text);
    EXPECT_EQ(3u, calls[0].menu[1].command);
    EXPECT_EQ(TPM_BOTTOMALIGN, calls[0].menuFlags);
    EXPECT_EQ(5, calls[0].menuAt.x);
    EXPECT_EQ(6, calls[0].menuAt.y);

    // Only the first choice was posted: TPM_RETURNCMD hands it back instead.
    const auto posted = drainQueue();
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ(static_cast<UINT>(WM_COMMAND), posted[0].message);
    EXPECT_EQ(3u, LOWORD(posted[0].wParam));

    ASSERT_TRUE(DestroyMenu(menu));
    EXPECT_FALSE(TrackPopupMenu(menu, 0, 0, 0, 0, mWindow, nullptr));
    EXPECT_EQ(ERROR_INVALID_MENU_HANDLE, GetLastError());
}

struct DialogSeen
{
    std::vector<UINT> messages;
    BOOL unknownItemSet = TRUE;
    DWORD unknownItemError = 0;
    std::u16string changedText;
    std::u16string unnamedText;
};
DialogSeen gDialog;

INT_PTR TestDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    gDialog.messages.push_back(message);
    if (message == WM_INITDIALOG)
    {
        SetDlgItemTextW(dialog, TEST_ITEM_TEXT, u"changed");
        gDialog.unknownItemSet = SetDlgItemTextW(dialog, 999, u"x");
        gDialog.unknownItemError = GetLastError();
        WCHAR text[32];
        GetDlgItemTextW(dialog, TEST_ITEM_TEXT, text, 32);
        gDialog.changedText = text;
        GetDlgItemTextW(dialog, -1, text, 32);
        gDialog.unnamedText = text;
        return TRUE;
    }
    if (message == WM_COMMAND && LOWORD(wParam) == IDOK)
    {
        EndDialog(dialog, 77);
        return TRUE;
    }
    return FALSE;
}

INT_PTR QuittingDialogProc(HWND, UINT message, WPARAM, LPARAM)
{
    if (message == WM_INITDIALOG)
        PostQuitMessage(9);
    return FALSE;
}

TEST_F(WindowTest, ModalDialogServesTheThreadsWindowsUntilEndDialog)
{
    platform::testing::ShellRecorder recorder;
    gRecorder = &recorder;
    // Dispatched while the dialog runs; it presses the dialog's OK.
    PostMessageW(mWindow, WM_PRESS_OK, 0, 0);

    EXPECT_EQ(77, DialogBoxW(nullptr, MAKEINTRESOURCEW(TEST_DIALOG), mWindow, TestDialogProc));
    gRecorder = nullptr;

    EXPECT_EQ(static_cast<UINT>(WM_INITDIALOG), gDialog.messages.at(0));
    EXPECT_EQ(static_cast<UINT>(WM_COMMAND), gDialog.messages.back());
    EXPECT_FALSE(gDialog.unknownItemSet);
    EXPECT_EQ(ERROR_CONTROL_ID_NOT_FOUND, gDialog.unknownItemError);
    EXPECT_EQ(u"changed", gDialog.changedText);
    EXPECT_EQ(u"first unnamed", gDialog.unnamedText);
    ASSERT_FALSE(received().empty());
    EXPECT_EQ(WM_PRESS_OK, received()[0].message);

    const auto calls = recorder.calls();
    ASSERT_EQ(3u, calls.size());
    ASSERT_EQ(platform::testing::ShellCall::DIALOG_OPENED, calls[0].kind);
    const platform::ShellDialog& shown = calls[0].dialog;
    EXPECT_EQ(u"Test dialog", shown.caption);
    EXPECT_EQ(mWindow, shown.owner);
    ASSERT_EQ(5u, shown.items.size());
    EXPECT_EQ(u"first unnamed", shown.items[0].text);
    EXPECT_EQ(u"second unnamed", shown.items[2].text);
    const platform::IconResource* icon = platform::iconOfHandle(shown.items[3].icon);
    ASSERT_NE(nullptr, icon);
    EXPECT_EQ(TEST_ICON_SECOND, icon->id);
    EXPECT_EQ(platform::testing::ShellCall::DIALOG_TEXT, calls[1].kind);
    EXPECT_EQ(TEST_ITEM_TEXT, calls[1].itemId);
    EXPECT_EQ(u"changed", calls[1].text);
    EXPECT_EQ(platform::testing::ShellCall::DIALOG_CLOSED, calls[2].kind);
    EXPECT_EQ(77, calls[2].result);
    EXPECT_FALSE(IsWindow(shown.dialog));
}

TEST_F(WindowTest, QuitEndsADialogAndReachesTheCallersLoop)
{
    platform::testing::ShellRecorder recorder;
    EXPECT_EQ(0, DialogBoxW(nullptr, MAKEINTRESOURCEW(TEST_DIALOG), mWindow, QuittingDialogProc));
    MSG message{};
    EXPECT_EQ(FALSE, GetMessageW(&message, nullptr, 0, 0));
    EXPECT_EQ(9u, message.wParam);

    EXPECT_EQ(-1, DialogBoxW(nullptr, MAKEINTRESOURCEW(999), mWindow, QuittingDialogProc));
    EXPECT_EQ(ERROR_RESOURCE_NAME_NOT_FOUND, GetLastError());
}

} // namespace
