#pragma once

// Wide texts of the window calls (one wchar_t a code point) and the UTF-8
// of the system beneath them.

#include "../src/WideText.h"

#include <cstddef>
#include <string>

namespace platform::tray {

/// A character that is no Unicode scalar value becomes U+FFFD.
inline std::string toUtf8(const std::wstring& text)
{
    return detail::toUtf8Replacing(text);
}
/// Bytes that are no UTF-8 become U+FFFD.
inline std::wstring fromUtf8(const std::string& text)
{
    return detail::fromUtf8Replacing(text);
}

/// The wide text of a nullable pointer; empty for null.
std::wstring wideOrEmpty(const wchar_t* text);

/// Copies text into buffer of capacity characters, cut to capacity - 1 and
/// terminated; returns the characters copied. Nothing for capacity 0.
std::size_t copyCut(const std::wstring& text, wchar_t* buffer, std::size_t capacity);

} // namespace platform::tray
