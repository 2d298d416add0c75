#pragma once

// Finds a section of an ELF file by its name. Private to the platform library.

#include <platform/Win32Types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform::detail {

/// Reads the headers of a 64-bit little-endian ELF file through a callback;
/// every offset and size that the file states is checked against the file's
/// size before it is used, so a damaged file fails and is never read beyond
/// its end. Not thread-safe; one finder per file.
class ElfSectionFinder
{
public:
    /// Reads size bytes at offset into out; false when it cannot.
    using Reader = std::function<bool(std::uint64_t offset, void* out, std::size_t size)>;

    ElfSectionFinder(Reader read, std::uint64_t fileSize);

    /// ERROR_SUCCESS with the section's place in the file;
    /// ERROR_BAD_FORMAT for a file that is no well-formed ELF file of this
    /// kind, or a section of that name without content in the file;
    /// ERROR_RESOURCE_TYPE_NOT_FOUND when no section has that name;
    /// ERROR_READ_FAULT when a read fails.
    DWORD find(const std::string& name, std::uint64_t& offset, std::uint64_t& size);

private:
    bool readAt(std::uint64_t offset, void* out, std::size_t size);
    bool within(std::uint64_t offset, std::uint64_t size) const;

    Reader mRead;
    std::uint64_t mFileSize;
    bool mReadFailed = false;
};

} // namespace platform::detail
