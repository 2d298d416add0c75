#pragma once

// A hook per drive root through which a simulated medium sees the file I/O
// under that root as it happens. Nothing registers one in the product:
// without a hook the file layer is plain unbuffered, written-through I/O.

#include <platform/Win32Error.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

/// Called synchronously by the file layer, on the thread doing the I/O.
/// relativePath is the file's path below the drive root, '/'-separated,
/// without a leading '/' (".sdxV4/.ksmstrxV4.sdx"). A before-call returns
/// ERROR_SUCCESS to let the operation go on, or the Win32 error code that the
/// call shall fail with (the file is then left untouched). Implementations
/// must be thread-safe and must not call back into the file layer; they
/// change a file through its host path (root + '/' + relativePath).
class MediumHook
{
public:
    virtual ~MediumHook() = default;

    /// Before a file is opened or created (create: the call may create it).
    virtual DWORD beforeOpen(const std::string& relativePath, bool create);
    /// After a successful open; created tells whether the file is new.
    virtual void afterOpen(const std::string& relativePath, bool created);
    virtual DWORD beforeRead(const std::string& relativePath, std::uint64_t offset,
                             std::size_t length);
    virtual DWORD beforeWrite(const std::string& relativePath, std::uint64_t offset,
                              std::size_t length);
    /// After a successful write, before WriteFile returns: a simulated card
    /// answers here, rewriting the file as its firmware would.
    virtual void afterWrite(const std::string& relativePath, std::uint64_t offset,
                            const std::uint8_t* data, std::size_t length);
    virtual void afterClose(const std::string& relativePath);
    virtual DWORD beforeDelete(const std::string& relativePath);
    virtual void afterDelete(const std::string& relativePath);
};

/// Registers the hook for every file below the host directory rootDirectory
/// (a drive's root as the drive table names it). A null hook removes it.
void setMediumHook(const std::string& rootDirectory, std::shared_ptr<MediumHook> hook);

} // namespace platform
