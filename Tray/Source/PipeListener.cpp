#include "orvalstat.h"

#include <ksPCSC/Source/CardStatePipeName.h>

#include <platform/Win32File.h>
#include <platform/Win32Pipe.h>
#include <platform/Win32Security.h>

namespace {

using kestrova::windows::pcsc::CARD_STATE_PIPE_NAME_W;

// Guests and anonymous logons: no access; authenticated users: read, write
// and execute; administrators: all; each entry inherited.
const WCHAR PIPE_SECURITY[] =
    u"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)";

// Takes a message into the tray state; the icon is redrawn only when the
// state changed.
void TakeCardState(HWND window, DWORD mask, WORD index)
{
    EnterCriticalSection(&trayLock);
    if (mask != cardDriveMask || index != activeDriveIndex)
    {
        cardDriveMask = mask;
        activeDriveIndex = index;
        RedrawTrayIcon(window);   // the lock is recursive
    }
    LeaveCriticalSection(&trayLock);
}

// Makes the instance the one that the exit path may close; FALSE when the
// program ends already (the instance is closed then).
BOOL PublishPipe(HANDLE pipe)
{
    EnterCriticalSection(&trayLock);
    const BOOL published = running != 0 ? TRUE : FALSE;
    if (published)
        listenerPipe = pipe;
    LeaveCriticalSection(&trayLock);
    if (!published)
        CloseHandle(pipe);
    return published;
}

// Closes the instance unless the exit path has closed it already.
void ClosePublishedPipe(HANDLE pipe)
{
    EnterCriticalSection(&trayLock);
    const bool ours = listenerPipe == pipe;
    if (ours)
        listenerPipe = nullptr;
    LeaveCriticalSection(&trayLock);
    if (ours)
        CloseHandle(pipe);
}

} // namespace

// One pipe instance at a time, one message per connection: the driver
// connects anew for every message it sends.
DWORD PipeListenerThread(LPVOID parameter)
{
    const HWND window = static_cast<HWND>(parameter);
    Sleep(50);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ConvertStringSecurityDescriptorToSecurityDescriptorW(PIPE_SECURITY, SDDL_REVISION_1, &descriptor,
                                                         nullptr);
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};

    while (IsTrayRunning())
    {
        const HANDLE pipe = CreateNamedPipeW(CARD_STATE_PIPE_NAME_W,
                                             PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE, 0,
                                             PIPE_UNLIMITED_INSTANCES, 0, 0, 0, &security);
        if (pipe != INVALID_HANDLE_VALUE)
        {
            if (!PublishPipe(pipe))
                break;
            // A wait or read that the exit path ends by closing the
            // instance fails, and nothing is taken.
            if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED)
            {
                BYTE message[CARD_STATE_LENGTH] = {};
                DWORD read = 0;
                DWORD mask = 0;
                WORD index = 0;
                if (ReadFile(pipe, message, CARD_STATE_LENGTH, &read, nullptr) &&
                    ReadCardStateMessage(message, read, &mask, &index))
                    TakeCardState(window, mask, index);
            }
            ClosePublishedPipe(pipe);
        }
        // An instance that could not be made is held by another program
        // (the first-instance rule); it is tried again after the pause.
        Sleep(50);
    }
    LocalFree(descriptor);
    return 0;
}

void WakePipeListener()
{
    EnterCriticalSection(&trayLock);
    const HANDLE pipe = listenerPipe;
    listenerPipe = nullptr;
    LeaveCriticalSection(&trayLock);
    if (pipe != nullptr)
        CloseHandle(pipe);
}
