#include "orvalstat.h"

#include <platform/WideCrt.h>
#include <platform/Win32Version.h>

#include <new>

BOOL ReadProductVersion(LPCWSTR fileName, LPWSTR output, DWORD capacity)
{
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(fileName, &handle);
    if (size == 0)
        return FALSE;
    BYTE* block = new (std::nothrow) BYTE[size];
    if (block == nullptr)
        return FALSE;
    BOOL copied = FALSE;
    LPVOID value = nullptr;
    UINT length = 0;   // characters with the terminator
    if (GetFileVersionInfoW(fileName, handle, size, block) &&
        VerQueryValueW(block, u"\\StringFileInfo\\040904b0\\ProductVersion", &value, &length) &&
        length > 0 && length <= capacity)
    {
        wmemcpy(output, static_cast<const WCHAR*>(value), length);
        output[length - 1] = u'\0';
        copied = TRUE;
    }
    delete[] block;
    return copied;
}
