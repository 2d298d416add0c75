#include <platform/Registry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace platform {

namespace {

namespace fs = std::filesystem;

std::atomic<RegistryReadHook*> gReadHook{nullptr};

enum class Kind { KEY, VALUE };

bool isKind(const fs::file_status& status, Kind kind)
{
    return kind == Kind::KEY ? fs::is_directory(status) : fs::is_regular_file(status);
}

bool isKind(const fs::path& path, Kind kind)
{
    std::error_code error;
    return isKind(fs::status(path, error), kind);
}

// A name that is one entry of a directory and cannot climb out of the tree.
bool isEntryName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".."
           && name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

bool equalIgnoringCase(const std::string& a, const std::string& b)
{
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Why the entry at the path, looked at for a key or a value, cannot be one;
// empty when there simply is no such entry. Texts in the form of POCO's
// file exceptions.
std::string problemOf(const fs::path& path, const fs::file_status& status, const std::error_code& error,
                      Kind kind)
{
    if (error)
    {
        if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
            return {};
        if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
            return "Access to file denied: " + path.string();
        return "File access error: " + path.string() + ": " + error.message();
    }
    if (kind == Kind::KEY || !fs::exists(status))
        return {};
    if (fs::is_directory(status))
        return "Not a string value but a key: " + path.string();
    return "Not a string value but a special file: " + path.string();
}

// The entry of the directory of that name and kind, the exact name first.
// When there is none, problem tells why something of that name is no such
// entry, or why the directory cannot be searched; it keeps the first reason.
std::optional<fs::path> findEntry(const fs::path& directory, const std::string& name, Kind kind,
                                  std::string& problem)
{
    if (!isEntryName(name))
        return std::nullopt;
    const auto note = [&problem](std::string reason) {
        if (problem.empty())
            problem = std::move(reason);
    };
    const fs::path exact = directory / name;
    std::error_code error;
    const fs::file_status status = fs::status(exact, error);
    if (!error && isKind(status, kind))
        return exact;
    note(problemOf(exact, status, error, kind));

    std::optional<std::string> found;
    fs::directory_iterator it(directory, error);
    if (error)
        note(problemOf(directory, fs::file_status(), error, Kind::KEY));
    for (fs::directory_iterator end; !error && it != end; it.increment(error))
    {
        const std::string entry = it->path().filename().string();
        if (!equalIgnoringCase(entry, name))
            continue;
        std::error_code entryError;
        const fs::file_status entryStatus = fs::status(it->path(), entryError);
        if (!entryError && isKind(entryStatus, kind))
        {
            if (!found || entry < *found)
                found = entry;
        }
        else
        {
            note(problemOf(it->path(), entryStatus, entryError, kind));
        }
    }
    if (!found)
        return std::nullopt;
    problem.clear();
    return directory / *found;
}

// Closes the descriptor it holds.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : mFd(fd) {}
    ~FileDescriptor()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return mFd; }

private:
    int mFd;
};

// The content of the value's file, or nullopt with why set (left empty when
// the file is gone). Opens it without blocking, since a FIFO or a device may
// have been renamed into the place of the regular file that the name lookup
// found, and reads only when what it opened is a regular file.
std::optional<std::string> readValueFile(const fs::path& file, std::string& why)
{
    if (RegistryReadHook* hook = gReadHook.load())
        hook->beforeOpen(file.string());
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
    {
        const int error = errno;
        if (error == ENXIO || error == ENODEV)
            why = "Not a string value but a special file: " + file.string(); // a socket, a device without driver
        else
            why = problemOf(file, fs::file_status(), std::error_code(error, std::generic_category()), Kind::VALUE);
        return std::nullopt;
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
    {
        why = "Cannot read file: " + file.string();
        return std::nullopt;
    }
    if (!S_ISREG(opened.st_mode))
    {
        why = S_ISDIR(opened.st_mode) ? "Not a string value but a key: " + file.string()
                                      : "Not a string value but a special file: " + file.string();
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;)
    {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got > 0)
        {
            text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0)
            return text;
        if (errno == EINTR)
            continue;
        // Part of a value is no value.
        why = "Cannot read file: " + file.string();
        return std::nullopt;
    }
}

std::vector<std::string> entryNames(const std::string& keyPath, Kind kind)
{
    std::vector<std::string> names;
    const auto directory = Registry::keyDirectory(keyPath);
    if (!directory)
        return names;
    std::error_code error;
    for (fs::directory_iterator it(*directory, error), end; !error && it != end; it.increment(error))
        if (isKind(it->path(), kind))
            names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

std::string Registry::root()
{
    const char* configured = std::getenv(ROOT_VARIABLE);
    if (configured != nullptr && *configured != '\0')
        return configured;
    return DEFAULT_ROOT;
}

std::optional<std::string> Registry::keyDirectory(const std::string& keyPath, std::string* problem)
{
    std::string ignored;
    std::string& why = problem != nullptr ? *problem : ignored;
    why.clear();
    fs::path directory = root();
    std::error_code error;
    const fs::file_status rootStatus = fs::status(directory, error);
    if (error || !isKind(rootStatus, Kind::KEY))
    {
        why = problemOf(directory, rootStatus, error, Kind::KEY);
        return std::nullopt;
    }
    std::string::size_type start = 0;
    for (;;)
    {
        const auto end = keyPath.find('\\', start);
        const std::string part = keyPath.substr(start, end == std::string::npos ? end : end - start);
        // A trailing backslash ends the path; any other empty part names no key.
        if (!(part.empty() && end == std::string::npos && start > 0))
        {
            const auto next = findEntry(directory, part, Kind::KEY, why);
            if (!next)
                return std::nullopt;
            directory = *next;
        }
        if (end == std::string::npos)
            return directory.string();
        start = end + 1;
    }
}

std::optional<std::string> Registry::readString(const std::string& keyPath, const std::string& valueName,
                                                std::string* problem)
{
    std::string ignored;
    std::string& why = problem != nullptr ? *problem : ignored;
    const auto directory = keyDirectory(keyPath, &why);
    if (!directory)
        return std::nullopt;
    const auto file = findEntry(*directory, valueName, Kind::VALUE, why);
    if (!file)
        return std::nullopt;
    std::optional<std::string> text = readValueFile(*file, why);
    if (!text)
        return std::nullopt;
    if (!text->empty() && text->back() == '\n')
        text->pop_back();
    return text;
}

void setRegistryReadHook(RegistryReadHook* hook)
{
    gReadHook.store(hook);
}

std::vector<std::string> Registry::subkeyNames(const std::string& keyPath)
{
    return entryNames(keyPath, Kind::KEY);
}

std::vector<std::string> Registry::valueNames(const std::string& keyPath)
{
    return entryNames(keyPath, Kind::VALUE);
}

} // namespace platform
