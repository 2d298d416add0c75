#pragma once

// The chip inside the simulated card: whatever answers the APDUs that the
// card's terminal function does not take for itself.

#include <cstdint>
#include <vector>

namespace cardsim {

using Bytes = std::vector<std::uint8_t>;

/// A pluggable chip. Called by the card under the card's lock, one call at a
/// time, so an implementation needs no lock of its own.
class Chip
{
public:
    virtual ~Chip() = default;
    /// Powers the chip up and returns its answer to reset.
    virtual Bytes reset() = 0;
    /// Powers the chip down; it forgets its session state.
    virtual void powerOff() = 0;
    /// Answers one command APDU with response data followed by SW1 SW2.
    virtual Bytes process(const Bytes& apdu) = 0;
};

/// A small ISO 7816-4 application:
///   00 A4 04 00 Lc AID [Le]   SELECT by AID: 9000, or 6A82 for another AID
///   80 5A P1 P2 [Lc SW1 SW2]  answers P1 P2 (big-endian) data bytes counting
///                             up from 00, then 9000 or the two status
///                             bytes sent as command data; needs a SELECT
///                             first (else 6985)
/// Anything else: 6D00 for an unknown instruction, 6E00 for an unknown
/// class, 6700 for an APDU that cannot be parsed.
class Iso7816Chip : public Chip
{
public:
    static constexpr std::uint8_t INS_ANSWER_LENGTH = 0x5A;

    /// A T=1 answer to reset with a valid check byte.
    static Bytes defaultAtr();
    static Bytes defaultAid();

    explicit Iso7816Chip(Bytes atr = defaultAtr(), Bytes aid = defaultAid());

    Bytes reset() override;
    void powerOff() override;
    Bytes process(const Bytes& apdu) override;

private:
    Bytes mAtr;
    Bytes mAid;
    bool mSelected = false;
};

/// The command data of a command APDU in short or extended form; false when
/// the bytes are no well-formed APDU.
bool commandData(const Bytes& apdu, Bytes& data);

} // namespace cardsim
