#pragma once

// Conversions between the wide texts of the W calls (one character a
// wchar_t) and UTF-8. Private to the platform library.

#include <platform/Win32Types.h>

#include <string>

namespace platform::detail {

/// False for a null text and for a character that is no Unicode scalar value.
bool toUtf8(LPCWSTR wide, std::string& out);

/// False for bytes that are not well-formed UTF-8 (overlong forms,
/// surrogates and values above U+10FFFF included).
bool fromUtf8(const std::string& utf8, std::wstring& out);

} // namespace platform::detail
