#include <Smartcard/MicroSDV2V4Blocks.h>


#include <kestrova/Exception.h>
#include <kestrova/ThrowLogged.h>

#include <string>

namespace kestrova::Smartcard::v2v4blocks {

using iso7816::CommandApdu;

namespace {

constexpr std::size_t EXTENDED_APDU_LIMIT = 65536;
constexpr Byte TERMINAL_CLASS = 0x20;

} // namespace

CommandType commandTypeFor(const CommandApdu& apdu)
{
    return apdu.getCLA() == TERMINAL_CLASS ? COMMAND_TYPE_TERMINAL : COMMAND_TYPE_SMARTCARD;
}

void setPayload(Block& block, const ByteString& payload, std::size_t lengthOffset,
                std::size_t headerSize, const Logger& logger)
{
    const std::size_t n = payload.size();
    const std::size_t maxPayloadSize = Block::DATA_SIZE - headerSize;
    if (n > EXTENDED_APDU_LIMIT)
        throwLogged<LengthException>(logger, KS_HERE,
                                     "payload length exceeds extended apdu length of 65535 Bytes");
    if (n > maxPayloadSize)
        throwLogged<LengthException>(logger, KS_HERE,
                                     "payload length (" + std::to_string(n) + ") is to big. maximum is "
                                         + std::to_string(maxPayloadSize));
    block.set(ByteString{static_cast<Byte>(n >> 8), static_cast<Byte>(n & 0xFF)}, lengthOffset);
    block.set(payload, headerSize);
}

CommandType commandTypeOf(Byte value, const char* invalidText, const Logger& logger)
{
    switch (value)
    {
    case COMMAND_TYPE_TERMINAL:
        logger.traceReturn(KS_HERE, "CommandType", "COMMAND_TYPE_TERMINAL",
                           static_cast<int>(COMMAND_TYPE_TERMINAL));
        return COMMAND_TYPE_TERMINAL;
    case COMMAND_TYPE_SMARTCARD:
        logger.traceReturn(KS_HERE, "CommandType", "COMMAND_TYPE_SMARTCARD",
                           static_cast<int>(COMMAND_TYPE_SMARTCARD));
        return COMMAND_TYPE_SMARTCARD;
    default:
        throwLogged<InternalErrorException>(logger, KS_HERE, invalidText);
    }
}

ResponseType responseTypeOf(Byte value, const Logger& logger)
{
    switch (value)
    {
    case RESPONSE_TYPE_TERMINAL:
        logger.traceReturn(KS_HERE, "ResponseType", "RESPONSE_TYPE_TERMINAL",
                           static_cast<int>(RESPONSE_TYPE_TERMINAL));
        return RESPONSE_TYPE_TERMINAL;
    case RESPONSE_TYPE_SMARTCARD:
        logger.traceReturn(KS_HERE, "ResponseType", "RESPONSE_TYPE_SMARTCARD",
                           static_cast<int>(RESPONSE_TYPE_SMARTCARD));
        return RESPONSE_TYPE_SMARTCARD;
    case RESPONSE_TYPE_WTX:
        logger.traceReturn(KS_HERE, "ResponseType", "RESPONSE_TYPE_WTX",
                           static_cast<int>(RESPONSE_TYPE_WTX));
        return RESPONSE_TYPE_WTX;
    default:
        throwLogged<IOException>(logger, KS_HERE, "invalid response type");
    }
}

unsigned int apduLengthOf(Block& block, std::size_t lengthOffset, const Logger& logger)
{
    const Byte* length = block.data(lengthOffset);
    const unsigned int len = (static_cast<unsigned int>(length[0]) << 8) | length[1];
    logger.traceReturn(KS_HERE, "unsigned int", "len", len);
    return len;
}

void checkApduLength(unsigned int length, std::size_t maxApduSize, const Logger& logger)
{
    if (length > maxApduSize)
        throwLogged<InvalidDataException>(logger, KS_HERE, "apdu length exceeds max payload size");
}

} // namespace kestrova::Smartcard::v2v4blocks
