#pragma once

// Threads, critical sections and named mutexes as the window programs use
// them. Thread and mutex handles live in the platform's handle table and
// are closed with CloseHandle.

#include <platform/Win32Error.h>
#include <platform/Win32File.h>
#include <platform/Win32Types.h>

constexpr DWORD INFINITE = 0xFFFFFFFF;

constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD ERROR_NOT_OWNER = 288;

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

/// Starts start(parameter) on a new thread. Security attributes, stack size
/// and flags other than 0 are not offered (ERROR_INVALID_PARAMETER); the
/// thread id may be null. The handle stays valid after the thread ended;
/// closing it does not end the thread.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES threadAttributes, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId);

/// Waits until the thread of the handle has returned: WAIT_OBJECT_0, or
/// WAIT_TIMEOUT after the given milliseconds of real time (INFINITE: no
/// limit). WAIT_FAILED with ERROR_INVALID_HANDLE for any other handle.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

/// The thread's return value, STILL_ACTIVE while it runs.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

/// A recursive lock: the owning thread may enter it again and leaves it as
/// often as it entered.
struct CRITICAL_SECTION
{
    void* lock;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

/// A named mutex of the user's session. The name is taken while the handle
/// of the caller that created it is open, in any process of the user (a
/// lock file in the user's runtime directory, $XDG_RUNTIME_DIR or
/// /tmp/kestrova-<uid>); a later caller gets a handle with the last error
/// ERROR_ALREADY_EXISTS, and owns nothing even when it asked to. A name is
/// required (ERROR_INVALID_PARAMETER without one); security attributes are
/// ignored.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES mutexAttributes, BOOL initialOwner, LPCWSTR name);

/// Gives up the calling thread's ownership; ERROR_NOT_OWNER when it owns
/// none. The name stays taken.
BOOL ReleaseMutex(HANDLE mutex);
