#pragma once

// Drive letters over Linux directories. A drive table maps each letter to a
// host directory with its drive type, medium presence and volume
// information. Every Windows path of a drive ("E:\.sdxV4\.ksmstrxV4.sdx")
// is resolved through it.

#include <platform/Win32Types.h>

#include <optional>
#include <string>

// Drive types as GetDriveTypeA reports them.
constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

namespace platform {

struct Drive
{
    std::string root;                 // host directory of the drive's root
    UINT type = DRIVE_REMOVABLE;
    bool mediumPresent = true;
    std::string volumeName;
    DWORD serialNumber = 0;
    std::string fileSystem = "FAT32";
};

/// The process-wide drive table. Thread-safe. The product loads it from a
/// file (see the README); tests fill it in memory and clear it afterwards.
class DriveTable
{
public:
    static void set(char letter, const Drive& drive);
    static void remove(char letter);
    static void clear();
    static std::optional<Drive> get(char letter);

    /// The host path of a Windows path on a mapped drive ("E:\a\b" or
    /// "E:/a/b"); nullopt when the path has no drive letter or the drive is
    /// not in the table.
    static std::optional<std::string> toHostPath(const std::string& windowsPath);
};

} // namespace platform
