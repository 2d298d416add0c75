#include "WideText.h"

#include <algorithm>

namespace platform::tray {

std::u16string wideOrEmpty(const WCHAR* text)
{
    return text == nullptr ? std::u16string() : std::u16string(text);
}

std::size_t copyCut(const std::u16string& text, WCHAR* buffer, std::size_t capacity)
{
    if (buffer == nullptr || capacity == 0)
        return 0;
    const std::size_t count = std::min(text.size(), capacity - 1);
    std::copy_n(text.data(), count, buffer);
    buffer[count] = u'\0';
    return count;
}

} // namespace platform::tray
