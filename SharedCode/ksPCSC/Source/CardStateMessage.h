#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrova::windows::pcsc {

/// The card state as the driver sends it to the status tray program: which
/// drives hold a card and which of them is the active card. A value; the
/// tray program reads it with code of its own, byte for byte as laid out
/// below.
///
/// 10 bytes, little-endian, no padding:
///   0..3  magic 0x1078
///   4..7  card drive mask, bit n = drive n ('A' is 0); bits 26 to 31 zero
///   8..9  active drive index ('A' is 0), 0xFFFF for none
class CardStateMessage
{
public:
    static constexpr std::uint32_t MAGIC = 0x1078;
    static constexpr std::size_t SIZE = 10;
    using Bytes = std::array<std::uint8_t, SIZE>;

    CardStateMessage(std::uint32_t cardDriveMask, std::uint16_t activeDriveIndex);

    std::uint32_t getCardDriveMask() const { return mCardDriveMask; }
    std::uint16_t getActiveDriveIndex() const { return mActiveDriveIndex; }

    /// The message as it goes on the pipe.
    Bytes serialize() const;

private:
    std::uint32_t mCardDriveMask;
    std::uint16_t mActiveDriveIndex;
};

} // namespace kestrova::windows::pcsc
