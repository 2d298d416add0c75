#include "orvalstat.h"

// The platform offers no version records yet: every file counts as one
// without, and the about box shows "V ?.?.?.?".
BOOL ReadProductVersion(LPCWSTR, LPWSTR, DWORD)
{
    return FALSE;
}
