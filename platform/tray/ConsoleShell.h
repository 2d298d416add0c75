#pragma once

#include <platform/ShellBackend.h>

#include <cstdio>
#include <mutex>

namespace platform::tray {

/// The shell without a display: one line on standard output for every icon
/// that is added, changed or removed, with its picture's resource id and
/// its tooltip. Menus are dismissed at once and dialogs cancelled, since
/// nobody could answer them.
class ConsoleShell : public ShellBackend
{
public:
    explicit ConsoleShell(std::FILE* output);

    bool addIcon(const ShellIcon& icon) override;
    bool modifyIcon(const ShellIcon& icon) override;
    bool deleteIcon(HWND window, UINT id) override;
    POINT cursorPosition() override;
    bool setForegroundWindow(HWND window) override;
    UINT_PTR trackPopupMenu(const std::vector<ShellMenuItem>& items, UINT flags, int x, int y,
                            HWND owner) override;
    void dialogOpened(const ShellDialog& dialog) override;
    void dialogItemTextChanged(HWND dialog, int itemId, const std::u16string& text) override;
    void dialogClosed(HWND dialog, INT_PTR result) override;

private:
    void printIcon(const char* what, const ShellIcon& icon);

    std::mutex mMutex;
    std::FILE* mOutput;
};

} // namespace platform::tray
