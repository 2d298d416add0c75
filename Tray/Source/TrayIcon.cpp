#include "orvalstat.h"

#include <platform/WideCrt.h>

#include <cstring>

namespace {

// The letter of a drive index; only 0 to 25 name a drive.
int DriveLetter(WORD index)
{
    return index < 26 ? 'A' + index : '?';
}

// The lowest drive of a mask; the mask is not 0.
WORD LowestDrive(DWORD mask)
{
    WORD index = 0;
    while ((mask & 1) == 0)
    {
        mask >>= 1;
        ++index;
    }
    return index;
}

} // namespace

void BuildTrayIconData(HINSTANCE instance, HWND window, NOTIFYICONDATAW* data)
{
    std::memset(data, 0, sizeof(NOTIFYICONDATAW));
    data->cbSize = sizeof(NOTIFYICONDATAW);
    data->hWnd = window;
    data->uID = TRAY_ICON_ID;
    data->uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data->uCallbackMessage = WM_TRAY_CALLBACK;
    const size_t tipLength = sizeof data->szTip / sizeof data->szTip[0];
    WORD icon = IDI_NO_CARD;
    if (systemError == 1)
    {
        swprintf(data->szTip, tipLength, u"%ls", szSystemError);
    }
    else if (inUseDriveIndex != NO_DRIVE)
    {
        swprintf(data->szTip, tipLength, szCardInUse, DriveLetter(inUseDriveIndex));
        icon = IDI_IN_USE;
    }
    else if (cardDriveMask != 0)
    {
        // A card without an active one still names a drive: the lowest.
        const WORD drive = activeDriveIndex != NO_DRIVE ? activeDriveIndex : LowestDrive(cardDriveMask);
        swprintf(data->szTip, tipLength, szCardInserted, DriveLetter(drive));
        icon = IDI_INSERTED;
    }
    else
    {
        swprintf(data->szTip, tipLength, u"%ls", szNoCard);
    }
    data->hIcon = LoadIconW(instance, MAKEINTRESOURCEW(icon));
}

void RedrawTrayIcon(HWND window)
{
    EnterCriticalSection(&trayLock);
    BuildTrayIconData(trayInstance, window, &trayIconData);
    Shell_NotifyIconW(NIM_MODIFY, &trayIconData);
    LeaveCriticalSection(&trayLock);
}
