#pragma once

// An object of the platform behind a handle that is not a file: a pipe end,
// for instance. ReadFile, WriteFile, FlushFileBuffers and CloseHandle hand
// such a handle to its object through the HandleTable.

#include <platform/Win32Error.h>
#include <platform/Win32Types.h>

namespace platform {

/// Operations return ERROR_SUCCESS or the Win32 error of the failure; the
/// caller sets the last error. The caller has checked the arguments that
/// every handle shares (no overlapped record, a count pointer, a buffer for a
/// non-zero length). Calls may block and may run on several threads at once.
class KernelObject
{
public:
    virtual ~KernelObject() = default;

    virtual DWORD read(void* /*buffer*/, DWORD /*size*/, DWORD& /*transferred*/)
    {
        return ERROR_INVALID_FUNCTION;
    }
    virtual DWORD write(const void* /*buffer*/, DWORD /*size*/, DWORD& /*transferred*/)
    {
        return ERROR_INVALID_FUNCTION;
    }
    virtual DWORD flush() { return ERROR_INVALID_FUNCTION; }

    /// The handle has been closed: release what the object holds and make the
    /// calls still blocked on it return. Called once; calls that still hold
    /// the object may run on and fail.
    virtual void close() = 0;
};

} // namespace platform
