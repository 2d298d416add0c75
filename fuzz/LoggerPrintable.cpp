// Shows arbitrary bytes as a log line would. The result is valid UTF-8 that
// holds no C0 or C1 control, no DEL, no line or paragraph separator and no
// character that reorders the line in a bidi-aware viewer; it
// shows itself unchanged; valid text without such characters passes as it
// stands; and text without backslashes comes back whole when its escapes
// are undone.

#include <kestrova/Logger.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using kestrova::Logger;

namespace {

// The code points of the bytes, decoded on their own terms: nullopt unless
// every sequence is complete, as short as its code point allows, no surrogate
// and not above U+10FFFF.
std::optional<std::vector<char32_t>> decodeUtf8(const std::string& bytes)
{
    std::vector<char32_t> codePoints;
    std::size_t i = 0;
    while (i < bytes.size())
    {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        char32_t value = 0;
        char32_t smallest = 0;
        if (lead < 0x80)
            length = 1, value = lead;
        else if ((lead & 0xE0) == 0xC0)
            length = 2, value = lead & 0x1F, smallest = 0x80;
        else if ((lead & 0xF0) == 0xE0)
            length = 3, value = lead & 0x0F, smallest = 0x800;
        else if ((lead & 0xF8) == 0xF0)
            length = 4, value = lead & 0x07, smallest = 0x10000;
        else
            return std::nullopt;
        if (bytes.size() - i < length)
            return std::nullopt;
        for (std::size_t k = 1; k < length; ++k)
        {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            value = (value << 6) | (next & 0x3F);
        }
        if (value < smallest || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
            return std::nullopt;
        codePoints.push_back(value);
        i += length;
    }
    return codePoints;
}

bool mustBeEscaped(char32_t c)
{
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C
           || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string utf8Of(char32_t c)
{
    std::string out;
    if (c < 0x80)
        out += static_cast<char>(c);
    else if (c < 0x800)
    {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Undoes "\xNN" and "\uNNNN"; nullopt for a backslash that starts neither.
std::optional<std::string> unescape(const std::string& shown)
{
    std::string text;
    std::size_t i = 0;
    while (i < shown.size())
    {
        if (shown[i] != '\\')
        {
            text += shown[i++];
            continue;
        }
        const std::size_t digits = (i + 1 < shown.size() && shown[i + 1] == 'x') ? 2
                                   : (i + 1 < shown.size() && shown[i + 1] == 'u') ? 4
                                                                                  : 0;
        if (digits == 0 || shown.size() - i - 2 < digits)
            return std::nullopt;
        char32_t value = 0;
        for (std::size_t k = 0; k < digits; ++k)
        {
            const char h = shown[i + 2 + k];
            const int digit = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : -1;
            if (digit < 0)
                return std::nullopt;
            value = (value << 4) | static_cast<char32_t>(digit);
        }
        if (digits == 2)
            text += static_cast<char>(value);
        else
            text += utf8Of(value);
        i += 2 + digits;
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string shown = Logger::printable(text);

    const auto codePoints = decodeUtf8(shown);
    if (!codePoints)
        std::abort();
    for (const char32_t c : *codePoints)
        if (mustBeEscaped(c))
            std::abort();
    if (Logger::printable(shown) != shown)
        std::abort();

    const auto textCodePoints = decodeUtf8(text);
    bool plain = textCodePoints.has_value();
    for (std::size_t i = 0; plain && i < textCodePoints->size(); ++i)
        plain = !mustBeEscaped((*textCodePoints)[i]);
    if (plain && shown != text)
        std::abort();

    if (text.find('\\') == std::string::npos && unescape(shown) != text)
        std::abort();
    return 0;
}
