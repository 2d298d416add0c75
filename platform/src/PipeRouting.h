#pragma once

// How the file layer hands the client side of named pipes to the pipe layer.
// Private to the platform library.

#include <platform/Win32Types.h>

#include <string>

namespace platform::detail {

/// "\\.\pipe\..." in any case of "pipe".
bool isPipeName(const std::string& name);

/// CreateFileA and CreateFileW of a pipe name: the client end, or
/// INVALID_HANDLE_VALUE with the last error set.
HANDLE openPipeClient(const std::string& name, DWORD desiredAccess, DWORD creationDisposition,
                      DWORD flagsAndAttributes);

} // namespace platform::detail
