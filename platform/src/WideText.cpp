#include "WideText.h"

#include <cstdint>
#include <string>

namespace platform::detail {

namespace {

constexpr std::uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

bool isScalarValue(std::uint32_t c)
{
    return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

void appendUtf8(std::string& out, std::uint32_t c)
{
    if (c < 0x80)
        out += static_cast<char>(c);
    else if (c < 0x800)
    {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else if (c < 0x10000)
    {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void appendUtf16(std::u16string& out, std::uint32_t c)
{
    if (c < 0x10000)
        out += static_cast<char16_t>(c);
    else
    {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 | (c >> 10));
        out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    }
}

/// Reads the character that starts at text[i] (a code unit or a surrogate
/// pair) into c and returns its length in code units; 0 for a surrogate that
/// is not part of a pair.
std::size_t decodeUtf16(const WCHAR* text, std::size_t i, std::size_t size, std::uint32_t& c)
{
    const std::uint32_t first = text[i];
    if (first < 0xD800 || first > 0xDFFF)
    {
        c = first;
        return 1;
    }
    if (first > 0xDBFF || i + 1 >= size)
        return 0;
    const std::uint32_t second = text[i + 1];
    if (second < 0xDC00 || second > 0xDFFF)
        return 0;
    c = 0x10000 + (((first - 0xD800) << 10) | (second - 0xDC00));
    return 2;
}

/// Reads the UTF-8 sequence that starts at text[i] into c and returns its
/// length in bytes; 0 when the bytes there are not well-formed UTF-8.
std::size_t decodeUtf8(const std::string& text, std::size_t i, std::uint32_t& c)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t least = 0;
    if (lead < 0x80)
    {
        length = 1;
        c = lead;
    }
    else if ((lead & 0xE0) == 0xC0)
    {
        length = 2;
        c = lead & 0x1F;
        least = 0x80;
    }
    else if ((lead & 0xF0) == 0xE0)
    {
        length = 3;
        c = lead & 0x0F;
        least = 0x800;
    }
    else if ((lead & 0xF8) == 0xF0)
    {
        length = 4;
        c = lead & 0x07;
        least = 0x10000;
    }
    else
        return 0;
    if (text.size() - i < length)
        return 0;
    for (std::size_t k = 1; k < length; ++k)
    {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF.
    if (c < least || !isScalarValue(c))
        return 0;
    return length;
}

} // namespace

bool toUtf8(LPCWSTR wide, std::string& out)
{
    if (wide == nullptr)
        return false;
    out.clear();
    const std::size_t size = std::char_traits<WCHAR>::length(wide);
    std::size_t i = 0;
    while (i < size)
    {
        std::uint32_t c = 0;
        const std::size_t length = decodeUtf16(wide, i, size, c);
        if (length == 0)
            return false;
        appendUtf8(out, c);
        i += length;
    }
    return true;
}

bool fromUtf8(const std::string& utf8, std::u16string& out)
{
    out.clear();
    std::size_t i = 0;
    while (i < utf8.size())
    {
        std::uint32_t c = 0;
        const std::size_t length = decodeUtf8(utf8, i, c);
        if (length == 0)
            return false;
        appendUtf16(out, c);
        i += length;
    }
    return true;
}

std::string toUtf8Replacing(const std::u16string& text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size())
    {
        std::uint32_t c = 0;
        const std::size_t length = decodeUtf16(text.c_str(), i, text.size(), c);
        appendUtf8(out, length == 0 ? REPLACEMENT_CHARACTER : c);
        i += length == 0 ? 1 : length;
    }
    return out;
}

std::u16string fromUtf8Replacing(const std::string& text)
{
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size())
    {
        std::uint32_t c = 0;
        const std::size_t length = decodeUtf8(text, i, c);
        if (length == 0)
        {
            out += static_cast<char16_t>(REPLACEMENT_CHARACTER);
            ++i;   // resynchronise on the next byte
            continue;
        }
        appendUtf16(out, c);
        i += length;
    }
    return out;
}

} // namespace platform::detail
