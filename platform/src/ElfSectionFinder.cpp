#include "ElfSectionFinder.h"

#include <platform/Win32Error.h>

#include <cstring>
#include <vector>

namespace platform::detail {

namespace {

// ELF file header, 64 bytes (the fields that we use):
//   0..3    magic 7F 'E' 'L' 'F'
//   4       class, 2 for 64-bit
//   5       data encoding, 1 for little-endian
//   6       version, 1
//   40..47  section header table offset
//   58..59  section header size, 64
//   60..61  section count; 0 means "in section 0's size field"
//   62..63  index of the section-name string table; 0xFFFF means "in
//           section 0's link field"
// Section header, 64 bytes:
//   0..3    name: offset in the section-name string table
//   4..7    type; 8 (no bits) has no content in the file
//   24..31  offset of the content in the file
//   32..39  size of the content
//   40..43  link
constexpr std::size_t FILE_HEADER_SIZE = 64;
constexpr std::size_t SECTION_HEADER_SIZE = 64;
constexpr std::uint32_t SECTION_NO_BITS = 8;
constexpr std::uint16_t SECTION_INDEX_ESCAPE = 0xFFFF;

std::uint16_t le16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(le16(p)) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}

std::uint64_t le64(const std::uint8_t* p)
{
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

struct SectionHeader
{
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
};

SectionHeader decode(const std::uint8_t* raw)
{
    SectionHeader header;
    header.name = le32(raw);
    header.type = le32(raw + 4);
    header.offset = le64(raw + 24);
    header.size = le64(raw + 32);
    header.link = le32(raw + 40);
    return header;
}

} // namespace

ElfSectionFinder::ElfSectionFinder(Reader read, std::uint64_t fileSize)
    : mRead(std::move(read)), mFileSize(fileSize)
{
}

bool ElfSectionFinder::within(std::uint64_t offset, std::uint64_t size) const
{
    return offset <= mFileSize && size <= mFileSize - offset;
}

bool ElfSectionFinder::readAt(std::uint64_t offset, void* out, std::size_t size)
{
    if (!within(offset, size))
        return false;
    if (!mRead(offset, out, size))
    {
        mReadFailed = true;
        return false;
    }
    return true;
}

DWORD ElfSectionFinder::find(const std::string& name, std::uint64_t& offset, std::uint64_t& size)
{
    const DWORD damaged = ERROR_BAD_FORMAT;
    std::uint8_t header[FILE_HEADER_SIZE];
    if (!readAt(0, header, sizeof header))
        return mReadFailed ? ERROR_READ_FAULT : damaged;
    if (std::memcmp(header, "\x7F" "ELF", 4) != 0 || header[4] != 2 || header[5] != 1 ||
        header[6] != 1)
        return damaged;
    const std::uint64_t tableOffset = le64(header + 40);
    if (le16(header + 58) != SECTION_HEADER_SIZE || tableOffset == 0)
        return damaged;

    std::uint8_t raw[SECTION_HEADER_SIZE];
    std::uint64_t count = le16(header + 60);
    std::uint64_t namesIndex = le16(header + 62);
    if (count == 0 || namesIndex == SECTION_INDEX_ESCAPE)
    {
        // Too many sections for the file header: section 0 holds the numbers.
        if (!readAt(tableOffset, raw, sizeof raw))
            return mReadFailed ? ERROR_READ_FAULT : damaged;
        const SectionHeader first = decode(raw);
        if (count == 0)
            count = first.size;
        if (namesIndex == SECTION_INDEX_ESCAPE)
            namesIndex = first.link;
    }
    // The table must lie in the file; that also bounds the count.
    if (count == 0 || count > mFileSize / SECTION_HEADER_SIZE ||
        !within(tableOffset, count * SECTION_HEADER_SIZE) || namesIndex >= count)
        return damaged;

    if (!readAt(tableOffset + namesIndex * SECTION_HEADER_SIZE, raw, sizeof raw))
        return mReadFailed ? ERROR_READ_FAULT : damaged;
    const SectionHeader names = decode(raw);
    if (names.type == SECTION_NO_BITS || !within(names.offset, names.size))
        return damaged;

    std::vector<char> candidate(name.size() + 1);
    for (std::uint64_t i = 0; i < count; ++i)
    {
        if (!readAt(tableOffset + i * SECTION_HEADER_SIZE, raw, sizeof raw))
            return mReadFailed ? ERROR_READ_FAULT : damaged;
        const SectionHeader section = decode(raw);
        // The name and its terminating zero must lie inside the string table.
        if (section.name >= names.size || names.size - section.name < candidate.size())
            continue;
        if (!readAt(names.offset + section.name, candidate.data(), candidate.size()))
            return mReadFailed ? ERROR_READ_FAULT : damaged;
        if (std::memcmp(candidate.data(), name.c_str(), candidate.size()) != 0)
            continue;
        if (section.type == SECTION_NO_BITS || !within(section.offset, section.size))
            return damaged;
        offset = section.offset;
        size = section.size;
        return ERROR_SUCCESS;
    }
    return ERROR_RESOURCE_TYPE_NOT_FOUND;
}

} // namespace platform::detail
