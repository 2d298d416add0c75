#pragma once

// Commands for the simulated cards' default chip and the answers it gives,
// in the forms that the tests hand to the product and compare with the
// card's record.

#include "ChipCommandBytes.h"

#include <Smartcard/CommandApdu.h>

#include <kestrova/Bytes.h>

#include <cardsim/Chip.h>

#include <cstddef>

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

inline kestrova::Smartcard::iso7816::CommandApdu selectApplication()
{
    return apdu(selectApplicationBytes());
}

/// Asks the default chip for n data bytes.
inline kestrova::Smartcard::iso7816::CommandApdu answerOf(std::size_t n)
{
    return apdu(answerBytes(n));
}

/// The chip's answer to answerOf(n): n bytes counting up from 00, then 90 00.
inline kestrova::ByteString countingAnswer(std::size_t n)
{
    return bytes(countingAnswerBytes(n));
}

} // namespace chip_commands
