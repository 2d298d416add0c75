#include "orvalstat.h"

LONG running = 1;
LONG systemError = 1;
DWORD cardDriveMask = 0;
WORD activeDriveIndex = NO_DRIVE;
WORD inUseDriveIndex = NO_DRIVE;
NOTIFYICONDATAW trayIconData;
CRITICAL_SECTION trayLock;

HINSTANCE trayInstance = nullptr;
HWND trayWindow = nullptr;
HANDLE pipeListenerThread = nullptr;
HANDLE readerWatcherThread = nullptr;
SCARDCONTEXT readerContext = 0;
HANDLE listenerPipe = nullptr;

WCHAR szTitle[MAX_LOADSTRING];
WCHAR szInstanceName[MAX_LOADSTRING];
WCHAR szExit[MAX_LOADSTRING];
WCHAR szInfo[MAX_LOADSTRING];
WCHAR szSystemError[MAX_LOADSTRING];
WCHAR szNoCard[MAX_LOADSTRING];
WCHAR szCardInserted[MAX_LOADSTRING];
WCHAR szCardInUse[MAX_LOADSTRING];
WCHAR szTrayVersion[VERSION_TEXT_LENGTH];
WCHAR szDriverVersion[VERSION_TEXT_LENGTH];

void ResetTrayState()
{
    running = 1;
    systemError = 1;
    cardDriveMask = 0;
    activeDriveIndex = NO_DRIVE;
    inUseDriveIndex = NO_DRIVE;
    readerContext = 0;
    listenerPipe = nullptr;
    pipeListenerThread = nullptr;
    readerWatcherThread = nullptr;
}

void LoadTrayStrings(HINSTANCE instance)
{
    LoadStringW(instance, IDS_APP_TITLE, szTitle, MAX_LOADSTRING);
    LoadStringW(instance, IDS_INSTANCE_NAME, szInstanceName, MAX_LOADSTRING);
    LoadStringW(instance, IDS_EXIT, szExit, MAX_LOADSTRING);
    LoadStringW(instance, IDS_INFO, szInfo, MAX_LOADSTRING);
    LoadStringW(instance, IDS_SYSTEM_ERROR, szSystemError, MAX_LOADSTRING);
    LoadStringW(instance, IDS_NO_CARD, szNoCard, MAX_LOADSTRING);
    LoadStringW(instance, IDS_CARD_INSERTED, szCardInserted, MAX_LOADSTRING);
    LoadStringW(instance, IDS_CARD_IN_USE, szCardInUse, MAX_LOADSTRING);
}

BOOL IsTrayRunning()
{
    EnterCriticalSection(&trayLock);
    const BOOL result = running != 0 ? TRUE : FALSE;
    LeaveCriticalSection(&trayLock);
    return result;
}
