#include <platform/Registry.h>

#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/StreamCopier.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace platform {

namespace {

namespace fs = std::filesystem;

enum class Kind { KEY, VALUE };

bool isKind(const fs::path& path, Kind kind)
{
    std::error_code error;
    return kind == Kind::KEY ? fs::is_directory(path, error) : fs::is_regular_file(path, error);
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

std::optional<fs::path> findEntry(const fs::path& directory, const std::string& name, Kind kind)
{
    if (!isEntryName(name))
        return std::nullopt;
    const fs::path exact = directory / name;
    if (isKind(exact, kind))
        return exact;
    std::optional<std::string> found;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
    {
        const std::string entry = it->path().filename().string();
        if (equalIgnoringCase(entry, name) && isKind(it->path(), kind) && (!found || entry < *found))
            found = entry;
    }
    if (!found)
        return std::nullopt;
    return directory / *found;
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

std::optional<std::string> Registry::keyDirectory(const std::string& keyPath)
{
    fs::path directory = root();
    if (!isKind(directory, Kind::KEY))
        return std::nullopt;
    std::string::size_type start = 0;
    for (;;)
    {
        const auto end = keyPath.find('\\', start);
        const std::string part = keyPath.substr(start, end == std::string::npos ? end : end - start);
        // A trailing backslash ends the path; any other empty part names no key.
        if (!(part.empty() && end == std::string::npos && start > 0))
        {
            const auto next = findEntry(directory, part, Kind::KEY);
            if (!next)
                return std::nullopt;
            directory = *next;
        }
        if (end == std::string::npos)
            return directory.string();
        start = end + 1;
    }
}

std::optional<std::string> Registry::readString(const std::string& keyPath,
                                                const std::string& valueName)
{
    const auto directory = keyDirectory(keyPath);
    if (!directory)
        return std::nullopt;
    const auto file = findEntry(*directory, valueName, Kind::VALUE);
    if (!file)
        return std::nullopt;
    std::string text;
    try
    {
        Poco::FileInputStream in(file->string(), std::ios::in | std::ios::binary);
        Poco::StreamCopier::copyToString(in, text);
    }
    catch (const Poco::FileNotFoundException&)
    {
        return std::nullopt; // removed since it was found: missing, as it is now
    }
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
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
