#include <platform/Win32Desktop.h>

#include "WideText.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The one desktop; its handle is the address of this object.
int gDesktop = 0;

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

std::u16string desktopName()
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return u"Default";
    return platform::tray::fromUtf8(display);
}

// The login name of the effective user; empty when it has none.
std::string userName()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_name == nullptr)
        return {};
    return found->pw_name;
}

} // namespace

HDESK GetThreadDesktop(DWORD)
{
    return &gDesktop;
}

BOOL GetUserObjectInformationW(HANDLE object, int index, LPVOID info, DWORD length,
                               LPDWORD lengthNeeded)
{
    if (object != &gDesktop)
        return fail(ERROR_INVALID_HANDLE);
    if (index != UOI_NAME)
        return fail(ERROR_INVALID_PARAMETER);
    const std::u16string name = desktopName();
    const DWORD needed = static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR));
    if (lengthNeeded != nullptr)
        *lengthNeeded = needed;
    if (info == nullptr || length < needed)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(info, name.c_str(), needed);
    return TRUE;
}

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size)
{
    if (size == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    const std::u16string name = platform::tray::fromUtf8(userName());
    if (name.empty())
        return fail(ERROR_NONE_MAPPED);
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    if (buffer == nullptr || *size < needed)
    {
        *size = needed;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    platform::tray::copyCut(name, buffer, needed);
    *size = needed;
    return TRUE;
}
