#pragma once

// Notification-area icons. What the user sees is drawn by the shell's back
// end (ShellBackend.h); this call keeps the icons of the process and checks
// the records it is given.

#include <platform/Com.h>
#include <platform/Win32Resource.h>
#include <platform/Win32Types.h>
#include <platform/Win32Window.h>

constexpr DWORD NIM_ADD = 0x00000000;
constexpr DWORD NIM_MODIFY = 0x00000001;
constexpr DWORD NIM_DELETE = 0x00000002;

constexpr UINT NIF_MESSAGE = 0x00000001;
constexpr UINT NIF_ICON = 0x00000002;
constexpr UINT NIF_TIP = 0x00000004;

/// The icon record. Balloon fields are carried but not offered: a record
/// whose flags ask for anything but NIF_MESSAGE, NIF_ICON and NIF_TIP is
/// refused.
struct NOTIFYICONDATAW
{
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    union
    {
        UINT uTimeout;
        UINT uVersion;
    };
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
    GUID guidItem;
    HICON hBalloonIcon;
};
using PNOTIFYICONDATAW = NOTIFYICONDATAW*;

/// NIM_ADD adds the icon (window, id), which must not exist yet, for a
/// window that exists; NIM_MODIFY changes the parts named by uFlags of an
/// icon that exists; NIM_DELETE removes it. cbSize must be the record's
/// size. The tooltip is cut to 127 characters. FALSE when the record is
/// refused (ERROR_INVALID_PARAMETER), the icon does not exist or exists
/// already (ERROR_INVALID_PARAMETER), the window does not exist
/// (ERROR_INVALID_WINDOW_HANDLE), or the back end failed (ERROR_GEN_FAILURE).
BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);
