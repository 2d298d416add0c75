#include "ConsoleShell.h"

#include "WideText.h"

namespace platform::tray {

ConsoleShell::ConsoleShell(std::FILE* output) : mOutput(output)
{
}

void ConsoleShell::printIcon(const char* what, const ShellIcon& icon)
{
    const IconResource* picture = iconOfHandle(icon.icon);
    std::lock_guard<std::mutex> lock(mMutex);
    std::fprintf(mOutput, "tray icon %s: icon %u, \"%s\"\n", what, picture ? picture->id : 0u,
                 toUtf8(icon.tip).c_str());
    std::fflush(mOutput);
}

bool ConsoleShell::addIcon(const ShellIcon& icon)
{
    printIcon("added", icon);
    return true;
}

bool ConsoleShell::modifyIcon(const ShellIcon& icon)
{
    printIcon("changed", icon);
    return true;
}

bool ConsoleShell::deleteIcon(HWND, UINT)
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::fprintf(mOutput, "tray icon removed\n");
    std::fflush(mOutput);
    return true;
}

POINT ConsoleShell::cursorPosition()
{
    return {0, 0};
}

bool ConsoleShell::setForegroundWindow(HWND)
{
    return true;
}

UINT_PTR ConsoleShell::trackPopupMenu(const std::vector<ShellMenuItem>&, UINT, int, int, HWND)
{
    return 0;
}

void ConsoleShell::dialogOpened(const ShellDialog& dialog)
{
    PostMessageW(dialog.dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
}

void ConsoleShell::dialogItemTextChanged(HWND, int, const std::u16string&)
{
}

void ConsoleShell::dialogClosed(HWND, INT_PTR)
{
}

} // namespace platform::tray
