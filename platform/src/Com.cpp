#include <platform/Com.h>

#include <cctype>
#include <cstdio>

namespace platform {

std::string guidToString(REFGUID guid)
{
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

std::optional<GUID> guidFromString(const std::string& text)
{
    std::string body = text;
    if (body.size() == 38 && body.front() == '{' && body.back() == '}')
        body = body.substr(1, 36);
    if (body.size() != 36)
        return std::nullopt;
    // 8-4-4-4-12 hex digits.
    std::string hex;
    for (std::size_t i = 0; i < body.size(); ++i)
    {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (body[i] == '-'))
            return std::nullopt;
        if (!dash)
        {
            if (!std::isxdigit(static_cast<unsigned char>(body[i])))
                return std::nullopt;
            hex += body[i];
        }
    }
    auto field = [&hex](std::size_t offset, std::size_t digits) {
        return static_cast<DWORD>(std::stoul(hex.substr(offset, digits), nullptr, 16));
    };
    GUID guid{};
    guid.Data1 = field(0, 8);
    guid.Data2 = static_cast<WORD>(field(8, 4));
    guid.Data3 = static_cast<WORD>(field(12, 4));
    for (std::size_t i = 0; i < 8; ++i)
        guid.Data4[i] = static_cast<BYTE>(field(16 + 2 * i, 2));
    return guid;
}

} // namespace platform
