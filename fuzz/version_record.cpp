// Reads arbitrary bytes as a program file's version record, through the same
// calls as the tray program: size, block, query. Whatever the bytes, the calls
// agree with each other, and a value found lies whole inside the block.

#include <platform/Win32Version.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One in-memory file for the whole run, named through /proc.
const std::u16string& memoryFile(int& fd)
{
    static int file = ::memfd_create("fuzz_version_record", MFD_CLOEXEC);
    static const std::string name = "/proc/self/fd/" + std::to_string(file);
    static const std::u16string wide(name.begin(), name.end());
    fd = file;
    return wide;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    int fd = -1;
    const std::u16string& file = memoryFile(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();

    const DWORD blockSize = GetFileVersionInfoSizeW(file.c_str(), nullptr);
    const DWORD sizeError = GetLastError();
    if (blockSize == 0)
    {
        if (sizeError == ERROR_SUCCESS)
            std::abort();
        return 0;
    }
    std::vector<std::uint64_t> block(blockSize / 8 + 1);
    if (!GetFileVersionInfoW(file.c_str(), 0, blockSize, block.data()))
        std::abort();   // the same file gave a size a moment ago
    for (const WCHAR* query : {u"\\StringFileInfo\\040904b0\\ProductVersion",
                               u"\\StringFileInfo\\040904b0\\FileVersion"})
    {
        LPVOID value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(block.data(), query, &value, &length))
        {
            if (GetLastError() != ERROR_RESOURCE_NAME_NOT_FOUND)
                std::abort();
            continue;
        }
        const auto* begin = reinterpret_cast<const std::uint8_t*>(block.data());
        const auto* text = static_cast<const WCHAR*>(value);
        if (length == 0 || reinterpret_cast<const std::uint8_t*>(text) < begin ||
            reinterpret_cast<const std::uint8_t*>(text + length) > begin + blockSize ||
            text[length - 1] != 0)
            std::abort();
    }
    return 0;
}
