#include "WideText.h"

#include <cstdint>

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
    for (; *wide != 0; ++wide)
    {
        const auto c = static_cast<std::uint32_t>(*wide);
        if (!isScalarValue(c))
            return false;
        appendUtf8(out, c);
    }
    return true;
}

bool fromUtf8(const std::string& utf8, std::wstring& out)
{
    out.clear();
    std::size_t i = 0;
    while (i < utf8.size())
    {
        std::uint32_t c = 0;
        const std::size_t length = decodeUtf8(utf8, i, c);
        if (length == 0)
            return false;
        out += static_cast<wchar_t>(c);
        i += length;
    }
    return true;
}

std::string toUtf8Replacing(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text)
    {
        const auto c = static_cast<std::uint32_t>(wc);
        appendUtf8(out, isScalarValue(c) ? c : REPLACEMENT_CHARACTER);
    }
    return out;
}

std::wstring fromUtf8Replacing(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size())
    {
        std::uint32_t c = 0;
        const std::size_t length = decodeUtf8(text, i, c);
        if (length == 0)
        {
            out += static_cast<wchar_t>(REPLACEMENT_CHARACTER);
            ++i;   // resynchronise on the next byte
            continue;
        }
        out += static_cast<wchar_t>(c);
        i += length;
    }
    return out;
}

} // namespace platform::detail
