#include <platform/Win32Desktop.h>

#include "WideText.h"

#include <cstdlib>
#include <cstring>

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
