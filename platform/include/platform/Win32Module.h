#pragma once

// Loadable libraries: the entry function that the loader calls with a reason
// code. On this platform the driver host is the loader (it calls the entry
// function itself after loading the library, and before unloading it).

#include <platform/Win32Types.h>

using HINSTANCE = void*;
using HMODULE = void*;

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

// The library's entry function. FALSE at process attach refuses the load.
extern "C" __attribute__((visibility("default")))
BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

/// Asks the loader not to call the entry function for thread attach and
/// detach. The host never makes those calls, so this only succeeds.
BOOL DisableThreadLibraryCalls(HMODULE module);
