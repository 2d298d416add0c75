#include <platform/Win32User.h>

#include <platform/Win32Error.h>

#include "WideText.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The login name of the effective user, or the error that says why there is
// none: ERROR_NONE_MAPPED, or ERROR_NOT_ENOUGH_MEMORY.
DWORD effectiveUserName(std::string& name)
{
    // The account entry's strings live in a buffer of ours; grow it until
    // the entry fits.
    std::vector<char> scratch(1024);
    passwd entry{};
    passwd* found = nullptr;
    int error;
    while ((error = ::getpwuid_r(::geteuid(), &entry, scratch.data(), scratch.size(), &found)) == ERANGE
           && scratch.size() < (std::size_t{1} << 20))
        scratch.resize(scratch.size() * 2);
    if (error != 0 || found == nullptr || found->pw_name == nullptr)
        return error == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_NONE_MAPPED;
    name = found->pw_name;
    return ERROR_SUCCESS;
}

// Copies text and its terminating zero into buffer of *size characters;
// *size is set to the characters the whole name needs, the zero included.
template <class Char>
BOOL copyName(const std::basic_string<Char>& text, Char* buffer, LPDWORD size)
{
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    const bool fits = buffer != nullptr && *size >= needed;
    *size = needed;
    if (!fits)
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::char_traits<Char>::copy(buffer, text.c_str(), needed);
    return TRUE;
}

} // namespace

BOOL GetUserNameA(LPSTR buffer, LPDWORD size)
{
    if (size == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string name;
    if (const DWORD error = effectiveUserName(name); error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return FALSE;
    }
    return copyName(name, buffer, size);
}

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size)
{
    if (size == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string name;
    DWORD error = effectiveUserName(name);
    if (error == ERROR_SUCCESS && name.empty())
        error = ERROR_NONE_MAPPED;
    if (error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return FALSE;
    }
    return copyName(platform::detail::fromUtf8Replacing(name), buffer, size);
}
