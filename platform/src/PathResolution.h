#pragma once

// How the file layer turns a path that product code hands it into a host
// path, and which medium hook sees the file. Private to the platform library.

#include <platform/MediumHook.h>
#include <platform/Win32Types.h>

#include <memory>
#include <string>

namespace platform::detail {

/// A drive letter followed by a colon: "E:", "E:\x", "E:/x", "E:x".
bool hasDriveLetter(const std::string& path);

/// Lexical clean-up of '/'-separated components: empty and "." parts
/// dropped, ".." removes the part before it and never climbs above the start.
std::string joinComponents(const std::string& text, bool splitOnBackslash);

/// A host directory without trailing '/', "/" for the file system root.
std::string normalizeRoot(const std::string& directory);

struct ResolvedPath
{
    std::string host;                    // where the file lives on Linux
    std::string absolute;                // host, absolute and lexically clean
    std::shared_ptr<MediumHook> hook;    // null when no hook covers the file
    std::string relative;                // below the hook's root, for the hook
};

/// Resolves a Windows or host path. Fails with ERROR_PATH_NOT_FOUND for a
/// drive that is not in the table and ERROR_NOT_READY for a drive without
/// medium or whose root directory is missing.
DWORD resolvePath(const std::string& path, ResolvedPath& out);

/// The hook whose root covers the absolute host path, with the path below it.
std::shared_ptr<MediumHook> findMediumHook(const std::string& absoluteHostPath,
                                           std::string& relative);

} // namespace platform::detail
