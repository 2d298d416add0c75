#include <platform/Drives.h>
#include <platform/Win32Error.h>

#include "PathResolution.h"

#include <Poco/Logger.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

namespace {

struct Table
{
    std::mutex mutex;
    std::map<char, platform::Drive> drives;
    bool initialised = false;   // set by the first load, set, remove or clear
};

Table& table()
{
    // Never destroyed: the threads of a driver library, and the exit-time
    // destructors of libraries loaded after this one, may still use it
    // while the process ends.
    static Table* const instance = new Table;
    return *instance;
}

std::optional<char> driveIndexLetter(char letter)
{
    if (!std::isalpha(static_cast<unsigned char>(letter)))
        return std::nullopt;
    return static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
}

std::optional<UINT> driveTypeFromWord(const std::string& word)
{
    static const std::map<std::string, UINT> types = {
        {"removable", DRIVE_REMOVABLE}, {"fixed", DRIVE_FIXED}, {"remote", DRIVE_REMOTE},
        {"cdrom", DRIVE_CDROM},         {"ramdisk", DRIVE_RAMDISK},
    };
    std::string lower;
    for (char c : word)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto found = types.find(lower);
    if (found == types.end())
        return std::nullopt;
    return found->second;
}

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::map<char, platform::Drive> readTableFile(const std::string& file)
{
    std::map<char, platform::Drive> drives;
    std::ifstream in(file);
    if (!in)
        return drives;
    Poco::Logger& logger = Poco::Logger::get("kestrova.platform.Drives");
    std::string line;
    int number = 0;
    while (std::getline(in, line))
    {
        ++number;
        const std::string text = trim(line);
        if (text.empty() || text[0] == '#')
            continue;
        // letter, root, type; the root is everything between the first and
        // the last word, so that it may hold blanks.
        const auto firstBlank = text.find_first_of(" \t");
        const auto lastBlank = text.find_last_of(" \t");
        std::optional<char> letter;
        std::optional<UINT> type;
        std::string root;
        if (firstBlank != std::string::npos && lastBlank > firstBlank)
        {
            std::string letterWord = text.substr(0, firstBlank);
            if (letterWord.size() == 2 && letterWord[1] == ':')
                letterWord.resize(1);
            if (letterWord.size() == 1)
                letter = driveIndexLetter(letterWord[0]);
            type = driveTypeFromWord(text.substr(lastBlank + 1));
            root = trim(text.substr(firstBlank, lastBlank - firstBlank));
        }
        if (!letter || !type || root.empty() || root[0] != '/')
        {
            logger.warning("drive table " + file + " line " + std::to_string(number) +
                           " skipped: expected a letter, an absolute root directory and a type");
            continue;
        }
        platform::Drive drive;
        drive.root = platform::detail::normalizeRoot(root);
        drive.type = *type;
        drives[*letter] = drive;
    }
    return drives;
}

// The table as the product sees it: read from the table file at the first
// query, unless the table was filled or cleared before.
std::optional<platform::Drive> lookup(char letter)
{
    const auto upper = driveIndexLetter(letter);
    if (!upper)
        return std::nullopt;
    Table& t = table();
    std::unique_lock<std::mutex> lock(t.mutex);
    if (!t.initialised)
    {
        lock.unlock();
        auto drives = readTableFile(platform::DriveTable::configFile());
        lock.lock();
        if (!t.initialised)
        {
            t.drives = std::move(drives);
            t.initialised = true;
        }
    }
    const auto found = t.drives.find(*upper);
    if (found == t.drives.end())
        return std::nullopt;
    return found->second;
}

// "E:\", "E:" or "E:/" (a drive root as the drive queries take it).
std::optional<char> rootLetter(LPCSTR rootPathName)
{
    if (rootPathName == nullptr)
        return std::nullopt;
    const std::string text(rootPathName);
    if (text.size() < 2 || text.size() > 3 || text[1] != ':')
        return std::nullopt;
    if (text.size() == 3 && text[2] != '\\' && text[2] != '/')
        return std::nullopt;
    return driveIndexLetter(text[0]);
}

bool isDirectory(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool copyText(const std::string& text, LPSTR buffer, DWORD size)
{
    if (buffer == nullptr)
        return true;
    if (text.size() + 1 > size)
        return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

namespace platform {

void DriveTable::set(char letter, const Drive& drive)
{
    const auto upper = driveIndexLetter(letter);
    if (!upper)
        return;
    Drive stored = drive;
    stored.root = detail::normalizeRoot(drive.root);
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.drives[*upper] = stored;
    t.initialised = true;
}

void DriveTable::remove(char letter)
{
    const auto upper = driveIndexLetter(letter);
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (upper)
        t.drives.erase(*upper);
    t.initialised = true;
}

void DriveTable::clear()
{
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.drives.clear();
    t.initialised = true;
}

std::optional<Drive> DriveTable::get(char letter)
{
    return lookup(letter);
}

std::size_t DriveTable::load(const std::string& file)
{
    auto drives = readTableFile(file);
    const std::size_t count = drives.size();
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.drives = std::move(drives);
    t.initialised = true;
    return count;
}

std::string DriveTable::configFile()
{
    const char* configured = std::getenv(FILE_VARIABLE);
    if (configured != nullptr && *configured != '\0')
        return configured;
    return DEFAULT_FILE;
}

std::optional<std::string> DriveTable::toHostPath(const std::string& windowsPath)
{
    if (!detail::hasDriveLetter(windowsPath))
        return std::nullopt;
    const auto drive = lookup(windowsPath[0]);
    if (!drive)
        return std::nullopt;
    const std::string relative = detail::joinComponents(windowsPath.substr(2), true);
    if (relative.empty())
        return drive->root;
    return (drive->root == "/" ? "" : drive->root) + "/" + relative;
}

std::optional<std::string> hostPath(const std::string& path)
{
    if (!detail::hasDriveLetter(path))
        return path;
    const auto drive = lookup(path[0]);
    if (!drive || !drive->mediumPresent)
        return std::nullopt;
    return DriveTable::toHostPath(path);
}

namespace detail {

bool hasDriveLetter(const std::string& path)
{
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) &&
           path[1] == ':';
}

std::string joinComponents(const std::string& text, bool splitOnBackslash)
{
    std::vector<std::string> parts;
    std::string part;
    auto flush = [&] {
        if (part == "..")
        {
            if (!parts.empty())
                parts.pop_back();
        }
        else if (!part.empty() && part != ".")
            parts.push_back(part);
        part.clear();
    };
    for (char c : text)
    {
        if (c == '/' || (splitOnBackslash && c == '\\'))
            flush();
        else
            part += c;
    }
    flush();
    std::string joined;
    for (const auto& p : parts)
        joined += (joined.empty() ? "" : "/") + p;
    return joined;
}

std::string normalizeRoot(const std::string& directory)
{
    const bool absolute = !directory.empty() && directory[0] == '/';
    const std::string joined = joinComponents(directory, false);
    return absolute ? "/" + joined : joined;
}

DWORD resolvePath(const std::string& path, ResolvedPath& out)
{
    std::string absolute;
    if (hasDriveLetter(path))
    {
        const auto drive = lookup(path[0]);
        if (!drive)
            return ERROR_PATH_NOT_FOUND;
        // A pulled card must never turn into files on the host's own disk.
        if (!drive->mediumPresent || !isDirectory(drive->root))
            return ERROR_NOT_READY;
        const std::string relative = joinComponents(path.substr(2), true);
        absolute = relative.empty() ? drive->root
                                    : (drive->root == "/" ? "" : drive->root) + "/" + relative;
        out.host = absolute;
    }
    else
    {
        if (path.empty())
            return ERROR_PATH_NOT_FOUND;
        out.host = path;
        if (path[0] == '/')
            absolute = normalizeRoot(path);
        else
        {
            char* cwd = ::getcwd(nullptr, 0);
            absolute = normalizeRoot(std::string(cwd != nullptr ? cwd : "") + "/" + path);
            std::free(cwd);
        }
    }
    out.absolute = absolute;
    out.hook = findMediumHook(absolute, out.relative);
    return ERROR_SUCCESS;
}

} // namespace detail
} // namespace platform

DWORD GetLogicalDrives()
{
    DWORD mask = 0;
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        if (lookup(letter))
            mask |= DWORD{1} << (letter - 'A');
    return mask;
}

UINT GetDriveTypeA(LPCSTR rootPathName)
{
    const auto letter = rootLetter(rootPathName);
    if (!letter)
        return DRIVE_NO_ROOT_DIR;
    const auto drive = lookup(*letter);
    return drive ? drive->type : DRIVE_NO_ROOT_DIR;
}

BOOL GetVolumeInformationA(LPCSTR rootPathName, LPSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength,
                           LPDWORD fileSystemFlags, LPSTR fileSystemNameBuffer,
                           DWORD fileSystemNameSize)
{
    const auto letter = rootLetter(rootPathName);
    const auto drive = letter ? lookup(*letter) : std::nullopt;
    if (!drive)
    {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (!drive->mediumPresent || !isDirectory(drive->root))
    {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
    }
    if (!copyText(drive->volumeName, volumeNameBuffer, volumeNameSize) ||
        !copyText(drive->fileSystem, fileSystemNameBuffer, fileSystemNameSize))
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (volumeSerialNumber != nullptr)
        *volumeSerialNumber = drive->serialNumber;
    if (maximumComponentLength != nullptr)
        *maximumComponentLength = 255;
    if (fileSystemFlags != nullptr)
        *fileSystemFlags = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
