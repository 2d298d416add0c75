#pragma once

// Test control: the shell's back end that keeps every call in order and
// plays the user: it clicks the icon, chooses from menus and presses
// dialog buttons.

#include <platform/ShellBackend.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

struct ShellCall
{
    enum Kind
    {
        ADD_ICON,
        MODIFY_ICON,
        DELETE_ICON,
        FOREGROUND,
        TRACK_MENU,
        DIALOG_OPENED,
        DIALOG_TEXT,
        DIALOG_CLOSED,
    };
    Kind kind = ADD_ICON;
    ShellIcon icon;        // the icons' calls: the icon as it is to be shown
    UINT iconResource = 0; // the resource id of its picture, 0 for none
    HWND window = nullptr; // the icon's, menu owner's, foreground or dialog window
    std::vector<ShellMenuItem> menu;
    UINT menuFlags = 0;
    POINT menuAt{0, 0};
    ShellDialog dialog;    // DIALOG_OPENED
    int itemId = 0;        // DIALOG_TEXT
    std::u16string text;     // DIALOG_TEXT
    INT_PTR result = 0;    // DIALOG_CLOSED
};

/// While it lives it is the shell's back end; its destructor unsets it.
/// Thread-safe.
class ShellRecorder : public ShellBackend
{
public:
    ShellRecorder();
    ~ShellRecorder() override;
    ShellRecorder(const ShellRecorder&) = delete;
    ShellRecorder& operator=(const ShellRecorder&) = delete;

    bool addIcon(const ShellIcon& icon) override;
    bool modifyIcon(const ShellIcon& icon) override;
    bool deleteIcon(HWND window, UINT id) override;
    POINT cursorPosition() override;
    bool setForegroundWindow(HWND window) override;
    /// Answers with the next command queued by chooseFromNextMenu, else 0
    /// (the menu dismissed).
    UINT_PTR trackPopupMenu(const std::vector<ShellMenuItem>& items, UINT flags, int x, int y,
                            HWND owner) override;
    void dialogOpened(const ShellDialog& dialog) override;
    void dialogItemTextChanged(HWND dialog, int itemId, const std::u16string& text) override;
    void dialogClosed(HWND dialog, INT_PTR result) override;

    std::vector<ShellCall> calls() const;
    std::size_t count(ShellCall::Kind kind) const;
    /// Waits (at most timeoutMs of real time) until at least n calls of the
    /// kind were made; false when they were not.
    bool waitForCount(ShellCall::Kind kind, std::size_t n, unsigned timeoutMs = 5000) const;
    /// Waits until the predicate holds for the calls so far.
    bool waitFor(const std::function<bool(const std::vector<ShellCall>&)>& done,
                 unsigned timeoutMs = 5000) const;
    /// The last icon added or changed that is still there.
    std::optional<ShellCall> currentIcon() const;

    void setCursorPosition(POINT point);
    void chooseFromNextMenu(UINT_PTR command);
    /// Clicks the current icon: posts its callback message with the mouse
    /// message. False when there is no icon.
    bool click(UINT mouseMessage);
    /// Presses a button of the open dialog: posts WM_COMMAND with its id.
    /// False when no dialog is open.
    bool pressDialogButton(int id);

private:
    void record(ShellCall call);

    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::vector<ShellCall> mCalls;
    POINT mCursor{0, 0};
    std::deque<UINT_PTR> mMenuAnswers;
    HWND mOpenDialog = nullptr;
};

} // namespace platform::testing
