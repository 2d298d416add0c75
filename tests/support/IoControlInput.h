#pragma once

// The input bytes of the reader's I/O control requests as the platform's
// smart card service lays them out.

#include <platform/SmartcardIoctl.h>

#include <vector>

namespace io_control_input {

using Bytes = std::vector<BYTE>;

/// A 32-bit value, little-endian.
inline Bytes le32(ULONG value)
{
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
            static_cast<BYTE>(value >> 24)};
}

/// TRANSMIT's input: the SCARD_IO_REQUEST header, then the APDU.
///   0..3  dwProtocol   the protocol's bit
///   4..7  cbPciLength  8, the header alone
inline Bytes transmitInput(const Bytes& apdu, ULONG protocol = SCARD_PROTOCOL_T1)
{
    Bytes input = le32(protocol);
    const Bytes length = le32(8);
    input.insert(input.end(), length.begin(), length.end());
    input.insert(input.end(), apdu.begin(), apdu.end());
    return input;
}

} // namespace io_control_input
