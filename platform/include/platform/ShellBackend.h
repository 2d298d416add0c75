#pragma once

// The shell's back end: what draws the notification icons, popup menus and
// dialogs of the window calls. The first shell call chooses one unless one
// was set: GTK 3 on the X display's system tray when $DISPLAY names one that
// opens, else the console back end, which prints one line for every change
// of an icon on standard output and offers no menus or dialogs.

#include <platform/Win32Resource.h>
#include <platform/Win32Shell.h>
#include <platform/Win32Types.h>
#include <platform/Win32Window.h>

#include <string>
#include <vector>

namespace platform {

/// A notification icon as it is to be shown.
struct ShellIcon
{
    HWND window = nullptr;
    UINT id = 0;
    UINT callbackMessage = 0;   // 0 when the icon has none
    HICON icon = nullptr;       // null when the icon has no picture
    std::u16string tip;
};

struct ShellMenuItem
{
    UINT_PTR command;
    std::u16string text;
};

/// A control of a shown dialog, in dialog units, with its current text.
struct ShellDialogItem
{
    int id;
    std::u16string windowClass;
    DWORD style;
    std::u16string text;
    HICON icon;   // for a static icon
    short x, y, cx, cy;
};

struct ShellDialog
{
    HWND dialog = nullptr;
    HWND owner = nullptr;
    UINT templateId = 0;
    std::u16string caption;
    std::u16string fontName;
    WORD fontPointSize = 0;
    short cx = 0, cy = 0;
    std::vector<ShellDialogItem> items;
};

/// Implemented by the GTK back end, the console back end and the test
/// recorder. Calls come from any thread, those on one icon one at a time.
/// A back end reports a click on an icon by posting its callback message to
/// the icon's window (wParam the icon's id, lParam WM_LBUTTONDOWN or
/// WM_RBUTTONDOWN), and a button of a dialog by posting WM_COMMAND with the
/// button's id to the dialog.
class ShellBackend
{
public:
    virtual ~ShellBackend() = default;

    virtual bool addIcon(const ShellIcon& icon) = 0;
    virtual bool modifyIcon(const ShellIcon& icon) = 0;
    virtual bool deleteIcon(HWND window, UINT id) = 0;

    virtual POINT cursorPosition() = 0;
    virtual bool setForegroundWindow(HWND window) = 0;
    /// Shows the menu and blocks until the user chose (the command) or
    /// dismissed it (0).
    virtual UINT_PTR trackPopupMenu(const std::vector<ShellMenuItem>& items, UINT flags, int x,
                                    int y, HWND owner) = 0;

    virtual void dialogOpened(const ShellDialog& dialog) = 0;
    virtual void dialogItemTextChanged(HWND dialog, int itemId, const std::u16string& text) = 0;
    virtual void dialogClosed(HWND dialog, INT_PTR result) = 0;
};

/// Seam: the back end of every later shell call; null lets the next call
/// choose again. The caller keeps ownership and unsets its back end before
/// destroying it.
void setShellBackend(ShellBackend* backend);

} // namespace platform
