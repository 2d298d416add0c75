#pragma once

// The name of the user that the calling thread runs as.

#include <platform/Win32Types.h>

// The longest user name, without its terminating zero.
constexpr DWORD UNLEN = 256;

// No account is known for the caller's user id.
constexpr DWORD ERROR_NONE_MAPPED = 1332;

/// Copies the user name with its terminating zero into the buffer and sets
/// *size to the characters copied, the zero included. Fails with
/// ERROR_INSUFFICIENT_BUFFER (and *size set to the size needed) when it does
/// not fit, ERROR_INVALID_PARAMETER for a null size, ERROR_NONE_MAPPED when
/// the effective user id has no account entry.
BOOL GetUserNameA(LPSTR buffer, LPDWORD size);

/// The same in UTF-16; size is in characters.
BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);
