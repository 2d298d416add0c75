#pragma once

// Commands for the simulated cards' default chip and the answers it gives,
// as plain bytes: for tests and benchmarks that send them through a byte
// interface and do not link the product's APDU classes.

#include <cardsim/Chip.h>

#include <cstddef>
#include <cstdint>

namespace chip_commands {

/// SELECT by name of the chip's default application, as the card records it.
inline cardsim::Bytes selectApplicationBytes()
{
    cardsim::Bytes select = cardsim::Iso7816Chip::defaultAid();
    select.insert(select.begin(), {0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(select.size())});
    return select;
}

/// Asks the default chip for n data bytes.
inline cardsim::Bytes answerBytes(std::size_t n)
{
    return {0x80, cardsim::Iso7816Chip::INS_ANSWER_LENGTH, static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

/// The chip's answer to answerBytes(n): n bytes counting up from 00, then
/// 90 00.
inline cardsim::Bytes countingAnswerBytes(std::size_t n)
{
    cardsim::Bytes answer(n);
    for (std::size_t i = 0; i < n; ++i)
        answer[i] = static_cast<std::uint8_t>(i);
    answer.insert(answer.end(), {0x90, 0x00});
    return answer;
}

} // namespace chip_commands
