#include "orvalstat.h"

// Card-state message, 10 bytes, little-endian:
//   0..3  magic 0x1078
//   4..7  card drive mask, bit n = drive n ('A' is 0); bits 26 to 31 zero
//   8..9  active drive index, 0xFFFF for none

namespace {

constexpr DWORD CARD_STATE_MAGIC = 0x1078;
constexpr DWORD DRIVES_BEYOND_Z = 0xFC000000;

DWORD Read32(const BYTE* bytes)
{
    return static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
           static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
}

} // namespace

BOOL ReadCardStateMessage(const BYTE* bytes, DWORD count, DWORD* mask, WORD* index)
{
    if (bytes == nullptr || count < 4 || Read32(bytes) != CARD_STATE_MAGIC || count != CARD_STATE_LENGTH)
        return FALSE;
    const DWORD drives = Read32(bytes + 4);
    const WORD active = static_cast<WORD>(bytes[8] | bytes[9] << 8);
    // A letter past 'Z' names no drive; such a message is not the driver's.
    if ((drives & DRIVES_BEYOND_Z) != 0 || (active > 25 && active != NO_DRIVE))
        return FALSE;
    *mask = drives;
    *index = active;
    return TRUE;
}
