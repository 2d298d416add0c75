#include <kestrova/ErrNo.h>

#include <platform/Win32Error.h>
#include <platform/Win32ErrorText.h>

#include <cstdio>

namespace kestrova {

ErrNo ErrNo::lastError()
{
    const DWORD code = GetLastError();
    std::string message;
    if (code != ERROR_SUCCESS)
    {
        LPSTR text = nullptr;
        const DWORD length = FormatMessageA(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
            nullptr, code, 0x400, reinterpret_cast<LPSTR>(&text), 0, nullptr);
        if (length > 0 && text != nullptr)
            message.assign(text, length);
        if (text != nullptr)
            LocalFree(text);
        // The lookup must not leave its own error behind for the caller.
        SetLastError(code);
    }
    return ErrNo(code, message);
}

ErrNo::ErrNo(std::uint32_t code, const std::string& message) : mCode(code), mMessage(message)
{
}

std::string ErrNo::toString() const
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(mCode));
    return "[Win32LastError: " + std::to_string(mCode) + " (" + hex + ")] '" + getMessage() + "'";
}

std::uint32_t ErrNo::getCode() const
{
    return mCode;
}

std::string ErrNo::getMessage() const
{
    return mMessage;
}

} // namespace kestrova
