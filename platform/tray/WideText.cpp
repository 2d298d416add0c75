#include "WideText.h"

#include <algorithm>

namespace platform::tray {

std::wstring wideOrEmpty(const wchar_t* text)
{
    return text == nullptr ? std::wstring() : std::wstring(text);
}

std::size_t copyCut(const std::wstring& text, wchar_t* buffer, std::size_t capacity)
{
    if (buffer == nullptr || capacity == 0)
        return 0;
    const std::size_t count = std::min(text.size(), capacity - 1);
    std::copy_n(text.data(), count, buffer);
    buffer[count] = L'\0';
    return count;
}

} // namespace platform::tray
