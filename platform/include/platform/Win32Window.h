#pragma once

// Windows, their messages and the per-thread message queue; popup menus,
// modal dialogs, accelerators, the cursor position and the foreground
// window. Windows are never shown on this platform: a window is a message
// target with a procedure that runs on the thread that created it. What the
// user sees (menus, dialogs, notification icons) is drawn by the shell's
// back end (ShellBackend.h).

#include <platform/Win32Error.h>
#include <platform/Win32Module.h>
#include <platform/Win32Resource.h>
#include <platform/Win32Types.h>

using HWND = void*;
using HMENU = void*;
using HBRUSH = void*;
using ATOM = WORD;
using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;

using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
using DLGPROC = INT_PTR (*)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

constexpr WORD LOWORD(std::uintptr_t value)
{
    return static_cast<WORD>(value & 0xFFFF);
}

constexpr WORD HIWORD(std::uintptr_t value)
{
    return static_cast<WORD>((value >> 16) & 0xFFFF);
}

constexpr WPARAM MAKEWPARAM(WORD low, WORD high)
{
    return static_cast<WPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_INVALID_MENU_HANDLE = 1401;
constexpr DWORD ERROR_INVALID_ACCEL_HANDLE = 1403;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_CONTROL_ID_NOT_FOUND = 1421;

// Messages.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_SYSKEYDOWN = 0x0104;
constexpr UINT WM_SYSCHAR = 0x0106;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_USER = 0x0400;

// Class styles, window styles and the default position.
constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;
constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);
constexpr int COLOR_WINDOW = 5;
constexpr int SW_SHOWDEFAULT = 10;

// Dialog and control styles.
constexpr DWORD DS_SETFONT = 0x0040;
constexpr DWORD DS_MODALFRAME = 0x0080;
constexpr DWORD DS_FIXEDSYS = 0x0008;
constexpr DWORD DS_CENTER = 0x0800;
constexpr DWORD SS_ICON = 0x0003;
constexpr DWORD SS_NOPREFIX = 0x0080;
constexpr DWORD BS_PUSHBUTTON = 0x0000;
constexpr DWORD BS_DEFPUSHBUTTON = 0x0001;

// Dialog results and item ids.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// Menus.
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_BYPOSITION = 0x0400;
constexpr UINT TPM_LEFTALIGN = 0x0000;
constexpr UINT TPM_BOTTOMALIGN = 0x0020;
constexpr UINT TPM_RETURNCMD = 0x0100;

struct POINT
{
    LONG x;
    LONG y;
};
using LPPOINT = POINT*;

struct RECT
{
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

struct MSG
{
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

struct WNDCLASSEXW
{
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
};

/// The program's entry point, called by the start-up code with the
/// program's module, no previous instance, the command line (the arguments
/// joined by blanks) and SW_SHOWDEFAULT.
int WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine, int showCommand);

/// cbSize must be the record's size and a procedure and a class name given
/// (ERROR_INVALID_PARAMETER); an existing class name (compared without
/// case) fails with ERROR_CLASS_ALREADY_EXISTS. Returns the class atom.
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass);

/// Creates a window of a registered class, owned by the calling thread. No
/// creation messages are sent. Parent windows and menus are not offered.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID parameter);

/// Sends WM_DESTROY to the window's procedure and removes the window with
/// its posted messages. Only the owning thread may destroy a window, and a
/// dialog ends with EndDialog only (ERROR_ACCESS_DENIED).
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);

/// WM_CLOSE destroys the window; everything else gives 0.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

/// Queues a message for the window's thread; any thread may post.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
/// Calls the window's procedure with the message and returns its result.
/// Only the owning thread may send (0, ERROR_ACCESS_DENIED otherwise).
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

/// Waits for the next message of the calling thread. Returns 0 for WM_QUIT,
/// which comes once the posted messages are taken after PostQuitMessage;
/// -1 for filters, which are not offered (window null, range 0 to 0 only).
BOOL GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax);
/// Keyboard input never reaches this platform's windows: nothing to
/// translate, always FALSE.
BOOL TranslateMessage(const MSG* message);
/// Calls the procedure of the message's window; 0 without a window.
LRESULT DispatchMessageW(const MSG* message);
void PostQuitMessage(int exitCode);

/// A character accelerator (no FVIRTKEY) matches WM_CHAR, or WM_SYSCHAR
/// with the Alt bit (29) of lParam when it has FALT, with its key as
/// wParam; its command is then sent to the window as WM_COMMAND with 1 in
/// the high word, and the result is 1. Virtual-key entries never match
/// (no keyboard reaches these windows).
int TranslateAcceleratorW(HWND window, HACCEL accelerators, LPMSG message);

HMENU CreatePopupMenu();
/// Inserts a string item before the item at position (MF_BYPOSITION; a
/// position past the end appends) or before the item with that command
/// (MF_BYCOMMAND). Only string items are offered.
BOOL InsertMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR newItemId, LPCWSTR newItem);
BOOL DestroyMenu(HMENU menu);
/// Shows the menu at x, y and waits until the user chose an item or
/// dismissed it. With TPM_RETURNCMD the chosen command (0 for none) is
/// returned; otherwise it is posted to the owner as WM_COMMAND and the
/// result is TRUE.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner,
                    const RECT* rect);

BOOL GetCursorPos(LPPOINT point);
BOOL SetForegroundWindow(HWND window);

/// Runs the dialog template of the module modally: the dialog procedure
/// gets WM_INITDIALOG, then the commands of the dialog's buttons, while the
/// calling thread's other messages are dispatched as well, until it calls
/// EndDialog. Returns EndDialog's result, -1 when the template or the
/// owner does not exist. A WM_QUIT ends the dialog with 0 and is posted
/// again for the caller's loop.
INT_PTR DialogBoxW(HINSTANCE instance, LPCWSTR templateName, HWND owner, DLGPROC dialogProc);
BOOL EndDialog(HWND dialog, INT_PTR result);
BOOL SetDlgItemTextW(HWND dialog, int itemId, LPCWSTR text);
/// Copies the item's text, cut to maxCount - 1 characters; returns its length.
UINT GetDlgItemTextW(HWND dialog, int itemId, LPWSTR text, int maxCount);
