#include <platform/Win32User.h>

#include <platform/Win32Error.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

BOOL GetUserNameA(LPSTR buffer, LPDWORD size)
{
    if (size == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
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
    {
        SetLastError(error == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_NONE_MAPPED);
        return FALSE;
    }
    const std::string name = found->pw_name;
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    if (buffer == nullptr || *size < needed)
    {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), needed);
    *size = needed;
    return TRUE;
}
