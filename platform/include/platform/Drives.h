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

/// Bit n set for every drive in the table ('A' is bit 0).
DWORD GetLogicalDrives();

/// The type of the drive whose root is given ("E:\", "E:" or "E:/");
/// DRIVE_NO_ROOT_DIR for a letter that is not in the table or a text that
/// names no drive root.
UINT GetDriveTypeA(LPCSTR rootPathName);

/// Volume information of a drive root. Fails with ERROR_PATH_NOT_FOUND for a
/// drive that is not in the table, ERROR_NOT_READY when its medium is absent
/// or its root directory does not exist, ERROR_INSUFFICIENT_BUFFER when a
/// text does not fit. Every out-parameter may be null.
BOOL GetVolumeInformationA(LPCSTR rootPathName, LPSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength,
                           LPDWORD fileSystemFlags, LPSTR fileSystemNameBuffer,
                           DWORD fileSystemNameSize);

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

/// The process-wide drive table. Thread-safe. The product's table comes from
/// a text file (one drive a line: letter, root directory, type), read at the
/// first query unless something was set before; tests fill it in memory and
/// clear it afterwards.
class DriveTable
{
public:
    /// The environment variable that names the table file.
    static constexpr const char* FILE_VARIABLE = "KESTROVA_DRIVES";
    /// The table file when the variable is not set.
    static constexpr const char* DEFAULT_FILE = "/etc/kestrova/drives.conf";

    static void set(char letter, const Drive& drive);
    static void remove(char letter);
    static void clear();
    static std::optional<Drive> get(char letter);

    /// Replaces the table by the drives of a table file. A missing file
    /// gives an empty table; a line that cannot be read is skipped with a
    /// Warning on the logger "kestrova.platform.Drives". Lines:
    ///   E /media/card removable     (letter, root directory, type)
    ///   # comment
    /// The type is removable, fixed, remote, cdrom or ramdisk; the root may
    /// hold blanks. Returns the number of drives read.
    static std::size_t load(const std::string& file);
    /// The file that the first query reads: $KESTROVA_DRIVES, else DEFAULT_FILE.
    static std::string configFile();

    /// The host path of a Windows path on a mapped drive ("E:\a\b" or
    /// "E:/a/b"); nullopt when the path has no drive letter or the drive is
    /// not in the table. "." components are dropped and ".." never climbs
    /// above the drive's root.
    static std::optional<std::string> toHostPath(const std::string& windowsPath);
};

/// The host path for a path that the product hands to a file library:
/// a drive path resolved through the table (nullopt when its drive is not in
/// the table or its medium is absent), any other path unchanged. Use it
/// before every Poco::File of a card path, so that a path of a missing card
/// never turns into a file or directory on the host's own disk.
std::optional<std::string> hostPath(const std::string& path);

} // namespace platform
