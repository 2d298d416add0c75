#pragma once

// The process's handles of kernel objects other than files. Handle values
// come from one counter shared with the file layer, so a value names at most
// one object of either kind.

#include <platform/KernelObject.h>

#include <cstdint>
#include <memory>

namespace platform {

/// Process-wide and thread-safe. An object stays alive while a call that
/// found it still runs, also after its handle was closed.
class HandleTable
{
public:
    /// A handle value never handed out before (never 0, never
    /// INVALID_HANDLE_VALUE).
    static HANDLE newHandleValue();

    static HANDLE insert(std::shared_ptr<KernelObject> object);
    /// Null when the handle names no object of this table.
    static std::shared_ptr<KernelObject> find(HANDLE handle);
    /// Takes the object out of the table; null when the handle names none.
    /// The caller closes it.
    static std::shared_ptr<KernelObject> remove(HANDLE handle);
};

} // namespace platform
