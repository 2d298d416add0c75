#pragma once

// Conversions between the wide texts of the W calls (one character a
// wchar_t) and UTF-8. Private to the platform's libraries.

#include <platform/Win32Types.h>

#include <string>

namespace platform::detail {

/// False for a null text and for a character that is no Unicode scalar value.
bool toUtf8(LPCWSTR wide, std::string& out);

/// False for bytes that are not well-formed UTF-8 (overlong forms,
/// surrogates and values above U+10FFFF included).
bool fromUtf8(const std::string& utf8, std::wstring& out);

/// The whole text, null characters included; a character that is no Unicode
/// scalar value becomes U+FFFD.
std::string toUtf8Replacing(const std::wstring& text);

/// Each byte that does not start a well-formed UTF-8 sequence becomes
/// U+FFFD, and the conversion goes on with the next byte.
std::wstring fromUtf8Replacing(const std::string& text);

} // namespace platform::detail
