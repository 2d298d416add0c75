#include "CardStateMessage.h"

namespace kestrova::windows::pcsc {

namespace {

// Drive letters end at 'Z': bits 26 to 31 of a drive mask name no drive.
constexpr std::uint32_t ALL_DRIVES = (std::uint32_t{1} << 26) - 1;

template <typename T>
void putLittleEndian(CardStateMessage::Bytes& bytes, std::size_t offset, T value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace

CardStateMessage::CardStateMessage(std::uint32_t cardDriveMask, std::uint16_t activeDriveIndex)
    : mCardDriveMask(cardDriveMask & ALL_DRIVES), mActiveDriveIndex(activeDriveIndex)
{
}

CardStateMessage::Bytes CardStateMessage::serialize() const
{
    Bytes bytes{};
    putLittleEndian(bytes, 0, MAGIC);
    putLittleEndian(bytes, 4, mCardDriveMask);
    putLittleEndian(bytes, 8, mActiveDriveIndex);
    return bytes;
}

} // namespace kestrova::windows::pcsc
