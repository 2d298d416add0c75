#pragma once

// Commands for the simulated cards' default chip and the answers it gives,
// in the forms that the tests hand to the product and compare with the
// card's record.

#include <Smartcard/CommandApdu.h>

#include <kestrova/Bytes.h>

#include <cardsim/Chip.h>

#include <cstddef>
#include <cstdint>

namespace chip_commands {

inline kestrova::ByteString bytes(const cardsim::Bytes& b)
{
    return kestrova::ByteString(b.begin(), b.end());
}

inline kestrova::Smartcard::iso7816::CommandApdu apdu(const cardsim::Bytes& b)
{
    return kestrova::Smartcard::iso7816::CommandApdu(bytes(b));
}

/// The command's bytes as the card records them.
inline cardsim::Bytes bytesOf(const kestrova::Smartcard::iso7816::CommandApdu& command)
{
    const kestrova::ByteString serial = command.serialize();
    return cardsim::Bytes(serial.begin(), serial.end());
}

/// SELECT by name of the chip's default application, as the card records it.
inline cardsim::Bytes selectApplicationBytes()
{
    cardsim::Bytes select = cardsim::Iso7816Chip::defaultAid();
    select.insert(select.begin(), {0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(select.size())});
    return select;
}

inline kestrova::Smartcard::iso7816::CommandApdu selectApplication()
{
    return apdu(selectApplicationBytes());
}

/// Asks the default chip for n data bytes.
inline kestrova::Smartcard::iso7816::CommandApdu answerOf(std::size_t n)
{
    return apdu({0x80, cardsim::Iso7816Chip::INS_ANSWER_LENGTH, static_cast<std::uint8_t>(n >> 8),
                 static_cast<std::uint8_t>(n)});
}

/// The chip's answer to answerOf(n): n bytes counting up from 00, then 90 00.
inline kestrova::ByteString countingAnswer(std::size_t n)
{
    kestrova::ByteString answer;
    for (std::size_t i = 0; i < n; ++i)
        answer.push_back(static_cast<kestrova::Byte>(i));
    answer.insert(answer.end(), {0x90, 0x00});
    return answer;
}

} // namespace chip_commands
