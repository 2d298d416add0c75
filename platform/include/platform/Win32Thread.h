#pragma once

// Thread and process identities as the platform reports them.

#include <platform/Win32Types.h>

/// The operating system's id of the calling thread; unique among live threads
/// of the system, also for threads that POCO did not start.
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
