#include <platform/Win32Module.h>

BOOL DisableThreadLibraryCalls(HMODULE)
{
    return TRUE;
}
