#pragma once

// The version record of a program or library, and the version block built
// from it. Private to the platform library.

#include <platform/Win32Types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::detail {

/// The values of a record in the section ".ksversion" (its layout is laid
/// out in cmake/KsVersionRecord.cmake). A value, copied freely.
class VersionRecord
{
public:
    static constexpr const char* SECTION = ".ksversion";
    /// Larger sections are refused as damaged: a record is a few dozen bytes.
    static constexpr std::size_t MAX_SIZE = 64 * 1024;

    struct Entry
    {
        std::string table;
        std::string name;
        std::string value;
    };

    /// ERROR_SUCCESS, or ERROR_BAD_FORMAT for bytes that hold no well-formed
    /// record: the magic, a length that fits, entries of three zero-terminated
    /// UTF-8 texts with a table and a name that are not empty. Bytes after
    /// the record (padding) are ignored.
    static DWORD parse(const std::uint8_t* bytes, std::size_t size, VersionRecord& out);

    const std::vector<Entry>& entries() const { return mEntries; }

    /// The version block that GetFileVersionInfoW hands out. Layout, host
    /// order:
    ///   0..7    magic "KSVBLK01"
    ///   8..11   block size in bytes
    ///   12..15  entry count n
    ///   16..    n entries of four 32-bit fields: offsets of the table, name
    ///           and value texts from the block's start, and the value's
    ///           length in UTF-16 code units with its terminating zero
    ///   then    the texts, zero-terminated UTF-16 (WCHAR, as on the target
    ///           platform), each at an even offset
    std::vector<std::uint8_t> block() const;

    /// The value of table/name in a block made by block(), matched without
    /// regard to case: its text and its length with the terminating zero.
    /// ERROR_INVALID_PARAMETER for memory that holds no such block,
    /// ERROR_RESOURCE_NAME_NOT_FOUND when the value is missing.
    static DWORD findInBlock(const void* block, const std::u16string& table,
                             const std::u16string& name, const WCHAR*& value, UINT& length);

private:
    std::vector<Entry> mEntries;
};

} // namespace platform::detail
