#pragma once

#include <Smartcard/CommandApdu.h>
#include <Smartcard/MicroSDBlockTypes.h>

#include <smartcard/MicroSDCommBlock.h>

#include <kestrova/Bytes.h>
#include <kestrova/Logger.h>

#include <cstddef>

namespace kestrova::Smartcard::v2v4blocks {

// What the V2 and V4 blocks share beyond their layouts. Each helper takes the
// block's own logger, so that the trace and throw lines name the block that
// asks; the offsets are the generation's.

using Block = MicroSDCommBlock<4096>;

/// The command type for an APDU: the card's terminal function takes class 0x20.
CommandType commandTypeFor(const iso7816::CommandApdu& apdu);

/// Writes the payload's length, big-endian, at lengthOffset and the payload
/// from headerSize. LengthException "payload length exceeds extended apdu
/// length of 65535 Bytes" or "payload length (n) is to big. maximum is m"
/// before anything is written.
void setPayload(Block& block, const ByteString& payload, std::size_t lengthOffset,
                std::size_t headerSize, const Logger& logger);

/// The command type from its byte; InternalErrorException invalidText for
/// another value.
CommandType commandTypeOf(Byte value, const char* invalidText, const Logger& logger);

/// The response type from its byte; IOException "invalid response type" for
/// another value.
ResponseType responseTypeOf(Byte value, const Logger& logger);

/// The big-endian APDU length at lengthOffset.
unsigned int apduLengthOf(Block& block, std::size_t lengthOffset, const Logger& logger);

/// InvalidDataException "apdu length exceeds max payload size" above maxApduSize.
void checkApduLength(unsigned int length, std::size_t maxApduSize, const Logger& logger);

} // namespace kestrova::Smartcard::v2v4blocks
