#pragma once

// Wide texts of the window calls (UTF-16, one WCHAR a code unit) and the
// UTF-8 of the system beneath them.

#include "../src/WideText.h"

#include <cstddef>
#include <string>

namespace platform::tray {

/// A surrogate that is not part of a pair becomes U+FFFD.
inline std::string toUtf8(const std::u16string& text)
{
    return detail::toUtf8Replacing(text);
}
/// Bytes that are no UTF-8 become U+FFFD.
inline std::u16string fromUtf8(const std::string& text)
{
    return detail::fromUtf8Replacing(text);
}

/// The wide text of a nullable pointer; empty for null.
std::u16string wideOrEmpty(const WCHAR* text);

/// Copies text into buffer of capacity characters, cut to capacity - 1 and
/// terminated; returns the characters copied. Nothing for capacity 0.
std::size_t copyCut(const std::u16string& text, WCHAR* buffer, std::size_t capacity);

} // namespace platform::tray
