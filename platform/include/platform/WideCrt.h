#pragma once

// The C runtime's wide-string functions for WCHAR texts (UTF-16 as on the
// target platform), with the target's names and semantics. The C library's
// own functions of these names work on wchar_t, which is 32 bits here; these
// overloads sit beside them.

#include <platform/Win32Types.h>

#include <cstddef>

std::size_t wcslen(const WCHAR* text);
WCHAR* wcscpy(WCHAR* destination, const WCHAR* source);
/// Appends at most count characters of source and a terminator.
WCHAR* wcsncat(WCHAR* destination, const WCHAR* source, std::size_t count);
WCHAR* wmemcpy(WCHAR* destination, const WCHAR* source, std::size_t count);
WCHAR* wmemset(WCHAR* destination, WCHAR character, std::size_t count);

/// Formats into buffer of count characters and answers the characters
/// written without the terminator. Conversions: %c and %lc (a character,
/// passed as int), %s and %ls (a WCHAR text; "(null)" for a null pointer),
/// %d and %%; no flags, widths or precisions. A text that does not fit is cut
/// to count - 1 characters and the answer is -1; a null buffer or format,
/// a count of 0 or any other conversion answer -1 as well. The buffer is
/// terminated whenever count is not 0 (empty after a format error).
int swprintf(WCHAR* buffer, std::size_t count, const WCHAR* format, ...);
