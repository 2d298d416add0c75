#pragma once

// Conversions between the wide texts of the W calls (UTF-16 as on the target
// platform: one WCHAR a code unit, a surrogate pair for a character above
// U+FFFF) and UTF-8. Private to the platform's libraries.

#include <platform/Win32Types.h>

#include <string>

namespace platform::detail {

/// False for a null text and for a surrogate that is not part of a pair.
bool toUtf8(LPCWSTR wide, std::string& out);

/// False for bytes that are not well-formed UTF-8 (overlong forms,
/// surrogates and values above U+10FFFF included).
bool fromUtf8(const std::string& utf8, std::u16string& out);

/// The whole text, null characters included; a surrogate that is not part of
/// a pair becomes U+FFFD.
std::string toUtf8Replacing(const std::u16string& text);

/// Each byte that does not start a well-formed UTF-8 sequence becomes
/// U+FFFD, and the conversion goes on with the next byte.
std::u16string fromUtf8Replacing(const std::string& text);

} // namespace platform::detail
