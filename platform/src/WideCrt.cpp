#include <platform/WideCrt.h>

#include <cstdarg>
#include <string>

std::size_t wcslen(const WCHAR* text)
{
    return std::char_traits<WCHAR>::length(text);
}

WCHAR* wcscpy(WCHAR* destination, const WCHAR* source)
{
    std::char_traits<WCHAR>::copy(destination, source, wcslen(source) + 1);
    return destination;
}

WCHAR* wcsncat(WCHAR* destination, const WCHAR* source, std::size_t count)
{
    WCHAR* end = destination + wcslen(destination);
    std::size_t i = 0;
    for (; i < count && source[i] != 0; ++i)
        end[i] = source[i];
    end[i] = 0;
    return destination;
}

WCHAR* wmemcpy(WCHAR* destination, const WCHAR* source, std::size_t count)
{
    std::char_traits<WCHAR>::copy(destination, source, count);
    return destination;
}

WCHAR* wmemset(WCHAR* destination, WCHAR character, std::size_t count)
{
    std::char_traits<WCHAR>::assign(destination, count, character);
    return destination;
}

int swprintf(WCHAR* buffer, std::size_t count, const WCHAR* format, ...)
{
    if (buffer == nullptr || count == 0)
        return -1;
    buffer[0] = 0;
    if (format == nullptr)
        return -1;
    std::u16string out;
    va_list arguments;
    va_start(arguments, format);
    bool wellFormed = true;
    for (const WCHAR* f = format; wellFormed && *f != 0; ++f)
    {
        if (*f != u'%')
        {
            out += *f;
            continue;
        }
        ++f;
        if (*f == u'l' && (f[1] == u'c' || f[1] == u's'))
            ++f;   // the same as %c and %s in the wide functions
        switch (*f)
        {
        case u'%':
            out += u'%';
            break;
        case u'c':
            out += static_cast<WCHAR>(va_arg(arguments, int));
            break;
        case u's':
        {
            const WCHAR* text = va_arg(arguments, const WCHAR*);
            out += text != nullptr ? text : u"(null)";
            break;
        }
        case u'd':
            for (char c : std::to_string(va_arg(arguments, int)))
                out += static_cast<WCHAR>(c);
            break;
        default:
            wellFormed = false;
        }
    }
    va_end(arguments);
    if (!wellFormed)
        return -1;
    const std::size_t written = out.size() < count ? out.size() : count - 1;
    std::char_traits<WCHAR>::copy(buffer, out.data(), written);
    buffer[written] = 0;
    return written == out.size() ? static_cast<int>(written) : -1;
}
