#include "VersionRecord.h"
#include "WideText.h"

#include <platform/Win32Error.h>

#include <cstring>
#include <cwctype>

namespace platform::detail {

namespace {

constexpr char RECORD_MAGIC[8] = {'K', 'S', 'V', 'R', 'E', 'C', '0', '1'};
constexpr std::size_t RECORD_HEADER = 12;
constexpr char BLOCK_MAGIC[8] = {'K', 'S', 'V', 'B', 'L', 'K', '0', '1'};
constexpr std::size_t BLOCK_HEADER = 16;
constexpr std::size_t BLOCK_ENTRY = 16;

// The next zero-terminated text of [pos, end); false when no zero ends it.
bool takeText(const std::uint8_t* bytes, std::size_t end, std::size_t& pos, std::string& out)
{
    const void* zero = std::memchr(bytes + pos, 0, end - pos);
    if (zero == nullptr)
        return false;
    const std::size_t length = static_cast<const std::uint8_t*>(zero) - (bytes + pos);
    out.assign(reinterpret_cast<const char*>(bytes + pos), length);
    pos += length + 1;
    return true;
}

void put32(std::vector<std::uint8_t>& block, std::size_t at, std::uint32_t value)
{
    std::memcpy(block.data() + at, &value, sizeof value);
}

std::uint32_t get32(const std::uint8_t* at)
{
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

bool sameIgnoringCase(const WCHAR* a, const std::u16string& b)
{
    std::size_t i = 0;
    for (; a[i] != 0 && i < b.size(); ++i)
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    return a[i] == 0 && i == b.size();
}

} // namespace

DWORD VersionRecord::parse(const std::uint8_t* bytes, std::size_t size, VersionRecord& out)
{
    if (size < RECORD_HEADER || std::memcmp(bytes, RECORD_MAGIC, sizeof RECORD_MAGIC) != 0)
        return ERROR_BAD_FORMAT;
    const std::uint32_t length = static_cast<std::uint32_t>(bytes[8]) | (bytes[9] << 8) |
                                 (bytes[10] << 16) | (static_cast<std::uint32_t>(bytes[11]) << 24);
    if (length > size - RECORD_HEADER)
        return ERROR_BAD_FORMAT;
    const std::size_t end = RECORD_HEADER + length;
    VersionRecord record;
    std::size_t pos = RECORD_HEADER;
    std::u16string wide;
    while (pos < end)
    {
        Entry entry;
        if (!takeText(bytes, end, pos, entry.table) || !takeText(bytes, end, pos, entry.name) ||
            !takeText(bytes, end, pos, entry.value) || entry.table.empty() || entry.name.empty() ||
            !fromUtf8(entry.table, wide) || !fromUtf8(entry.name, wide) ||
            !fromUtf8(entry.value, wide))
            return ERROR_BAD_FORMAT;
        record.mEntries.push_back(std::move(entry));
    }
    out = std::move(record);
    return ERROR_SUCCESS;
}

std::vector<std::uint8_t> VersionRecord::block() const
{
    std::vector<std::uint8_t> block(BLOCK_HEADER + mEntries.size() * BLOCK_ENTRY);
    std::memcpy(block.data(), BLOCK_MAGIC, sizeof BLOCK_MAGIC);
    put32(block, 12, static_cast<std::uint32_t>(mEntries.size()));
    // Appends a text and answers its offset; parse() checked the UTF-8.
    auto append = [&block](const std::string& text, std::uint32_t& characters) {
        std::u16string wide;
        fromUtf8(text, wide);
        const std::size_t at = block.size();
        characters = static_cast<std::uint32_t>(wide.size() + 1);
        block.resize(at + characters * sizeof(WCHAR));
        std::memcpy(block.data() + at, wide.c_str(), characters * sizeof(WCHAR));
        return static_cast<std::uint32_t>(at);
    };
    for (std::size_t i = 0; i < mEntries.size(); ++i)
    {
        const std::size_t entry = BLOCK_HEADER + i * BLOCK_ENTRY;
        std::uint32_t characters = 0;
        put32(block, entry, append(mEntries[i].table, characters));
        put32(block, entry + 4, append(mEntries[i].name, characters));
        put32(block, entry + 8, append(mEntries[i].value, characters));
        put32(block, entry + 12, characters);
    }
    put32(block, 8, static_cast<std::uint32_t>(block.size()));
    return block;
}

DWORD VersionRecord::findInBlock(const void* block, const std::u16string& table,
                                 const std::u16string& name, const WCHAR*& value, UINT& length)
{
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    if (std::memcmp(bytes, BLOCK_MAGIC, sizeof BLOCK_MAGIC) != 0)
        return ERROR_INVALID_PARAMETER;
    const std::uint32_t size = get32(bytes + 8);
    const std::uint32_t count = get32(bytes + 12);
    if (size < BLOCK_HEADER || count > (size - BLOCK_HEADER) / BLOCK_ENTRY)
        return ERROR_INVALID_PARAMETER;
    // A text lies whole inside the block, aligned for its characters.
    auto text = [&](std::uint32_t offset, std::uint32_t characters) -> const WCHAR* {
        if (offset % sizeof(WCHAR) != 0 || offset > size ||
            characters > (size - offset) / sizeof(WCHAR) || characters == 0)
            return nullptr;
        const auto* start = reinterpret_cast<const WCHAR*>(bytes + offset);
        return start[characters - 1] == 0 ? start : nullptr;
    };
    auto zeroTerminated = [&](std::uint32_t offset) -> const WCHAR* {
        if (offset % sizeof(WCHAR) != 0 || offset >= size)
            return nullptr;
        const auto* start = reinterpret_cast<const WCHAR*>(bytes + offset);
        const std::size_t room = (size - offset) / sizeof(WCHAR);
        for (std::size_t i = 0; i < room; ++i)
            if (start[i] == 0)
                return start;
        return nullptr;
    };
    for (std::uint32_t i = 0; i < count; ++i)
    {
        const std::uint8_t* entry = bytes + BLOCK_HEADER + i * BLOCK_ENTRY;
        const WCHAR* entryTable = zeroTerminated(get32(entry));
        const WCHAR* entryName = zeroTerminated(get32(entry + 4));
        const WCHAR* entryValue = text(get32(entry + 8), get32(entry + 12));
        if (entryTable == nullptr || entryName == nullptr || entryValue == nullptr)
            return ERROR_INVALID_PARAMETER;
        if (sameIgnoringCase(entryTable, table) && sameIgnoringCase(entryName, name))
        {
            value = entryValue;
            length = get32(entry + 12);
            return ERROR_SUCCESS;
        }
    }
    return ERROR_RESOURCE_NAME_NOT_FOUND;
}

} // namespace platform::detail
