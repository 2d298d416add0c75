#pragma once

// The session the program runs in: its desktop and its user.

#include <platform/Win32Error.h>
#include <platform/Win32Types.h>
#include <platform/Win32User.h>

using HDESK = void*;

constexpr int UOI_NAME = 2;

/// The one desktop of every thread: the X display the program was started
/// on ($DISPLAY), or "Default" without one.
HDESK GetThreadDesktop(DWORD threadId);

/// Only UOI_NAME of a desktop handle is served: its name with a terminating
/// zero. Lengths are in bytes; when the buffer is null or too small the call
/// fails with ERROR_INSUFFICIENT_BUFFER and lengthNeeded tells the size.
BOOL GetUserObjectInformationW(HANDLE object, int index, LPVOID info, DWORD length,
                               LPDWORD lengthNeeded);
