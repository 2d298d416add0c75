#include <platform/Win32Version.h>

#include "ElfSectionFinder.h"
#include "VersionRecord.h"
#include "WideText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

namespace {

using platform::detail::VersionRecord;

DWORD fail0(DWORD error)
{
    SetLastError(error);
    return 0;
}

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

bool endsWithIgnoringCase(const std::string& text, const char* suffix)
{
    const std::size_t n = std::strlen(suffix);
    if (text.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i])
            return false;
    return true;
}

bool isRegularFile(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string programDirectory()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return "";
    const std::string program(buffer, static_cast<std::size_t>(n));
    const auto slash = program.rfind('/');
    return slash == std::string::npos ? "" : program.substr(0, slash);
}

// The file that a name stands for; empty when there is none.
std::string findModuleFile(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return isRegularFile(name) ? name : "";
    std::string file = name;
    if (endsWithIgnoringCase(name, ".dll"))
        file = "lib" + name.substr(0, name.size() - 4) + ".so";
    else if (endsWithIgnoringCase(name, ".exe"))
        file = name.substr(0, name.size() - 4);
    std::vector<std::string> directories{programDirectory()};
    if (const char* path = std::getenv("LD_LIBRARY_PATH"))
    {
        std::string list = path;
        std::size_t start = 0;
        for (;;)
        {
            const auto colon = list.find(':', start);
            directories.push_back(list.substr(start, colon - start));
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
    }
    for (const char* standard : {"/usr/local/lib", "/usr/lib", "/lib"})
        directories.push_back(standard);
    for (const std::string& directory : directories)
    {
        if (directory.empty())
            continue;   // an empty entry of the path list
        const std::string candidate = directory + "/" + file;
        if (isRegularFile(candidate))
            return candidate;
    }
    return "";
}

// The version block of the named file; ERROR_SUCCESS or why there is none.
DWORD readVersionBlock(LPCWSTR fileName, std::vector<std::uint8_t>& block)
{
    std::string name;
    if (fileName == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (!platform::detail::toUtf8(fileName, name) || name.empty())
        return ERROR_FILE_NOT_FOUND;
    const std::string path = findModuleFile(name);
    if (path.empty())
        return ERROR_FILE_NOT_FOUND;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    struct stat st{};
    if (::fstat(fd, &st) != 0)
    {
        ::close(fd);
        return ERROR_READ_FAULT;
    }
    auto readAt = [fd](std::uint64_t offset, void* out, std::size_t size) {
        auto* target = static_cast<std::uint8_t*>(out);
        std::size_t done = 0;
        while (done < size)
        {
            const ssize_t n = ::pread(fd, target + done, size - done,
                                      static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    platform::detail::ElfSectionFinder finder(readAt, static_cast<std::uint64_t>(st.st_size));
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    DWORD error = finder.find(VersionRecord::SECTION, offset, size);
    std::vector<std::uint8_t> section;
    if (error == ERROR_SUCCESS)
    {
        if (size > VersionRecord::MAX_SIZE)
            error = ERROR_BAD_FORMAT;
        else
        {
            section.resize(static_cast<std::size_t>(size));
            if (!readAt(offset, section.data(), section.size()))
                error = ERROR_READ_FAULT;
        }
    }
    ::close(fd);
    if (error != ERROR_SUCCESS)
        return error;
    VersionRecord record;
    if (const DWORD parseError = VersionRecord::parse(section.data(), section.size(), record))
        return parseError;
    block = record.block();
    return ERROR_SUCCESS;
}

bool alignedForText(const void* memory)
{
    return reinterpret_cast<std::uintptr_t>(memory) % alignof(WCHAR) == 0;
}

} // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle)
{
    if (handle != nullptr)
        *handle = 0;
    std::vector<std::uint8_t> block;
    if (const DWORD error = readVersionBlock(fileName, block))
        return fail0(error);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD length, LPVOID data)
{
    if (data == nullptr || !alignedForText(data))
        return fail(ERROR_INVALID_PARAMETER);
    std::vector<std::uint8_t> block;
    if (const DWORD error = readVersionBlock(fileName, block))
        return fail(error);
    if (length < block.size())
        return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(data, block.data(), block.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT length)
{
    if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr ||
        !alignedForText(block))
        return fail(ERROR_INVALID_PARAMETER);
    // "\StringFileInfo\<table>\<name>", the only kind of query served.
    std::u16string parts[4];
    std::size_t count = 0;
    for (const WCHAR* c = subBlock; *c != 0; ++c)
    {
        if (*c == u'\\')
        {
            if (++count >= 4)
                return fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
        }
        else
            parts[count] += *c;
    }
    std::u16string kind = parts[1];
    for (WCHAR& c : kind)
        c = static_cast<WCHAR>(std::towlower(static_cast<wint_t>(c)));
    if (count != 3 || !parts[0].empty() || kind != u"stringfileinfo" || parts[2].empty() ||
        parts[3].empty())
        return fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
    const WCHAR* value = nullptr;
    UINT characters = 0;
    if (const DWORD error =
            VersionRecord::findInBlock(block, parts[2], parts[3], value, characters))
        return fail(error);
    *buffer = const_cast<WCHAR*>(value);
    *length = characters;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
