#include <Smartcard/MicroSDV4Engine.h>

#include <Smartcard/MicroSDV2V4Blocks.h>

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

namespace kestrova::Smartcard {

using iso7816::CommandApdu;
using iso7816::ResponseApdu;

namespace {

const ByteString V4_MARKER{0x10, 0x6a, 0xf8, 0x1a, 0xd6, 0xf8, 0xc8, 0x70, 0xac, 0x7e, 0x85,
                           0xf0, 0xe9, 0x9e, 0xf3, 0x9d, 0x1e, 0x11, 0xa1, 0xba, 0x87, 0x4a,
                           0xc6, 0xdb, 0x42, 0x81, 0x15, 0x8e, 0xfe, 0x6d, 0x3c, 0x81};

constexpr std::size_t COMMAND_TYPE_OFFSET = 32;
constexpr std::size_t COMMAND_LENGTH_OFFSET = 34;
constexpr std::size_t RESPONSE_LENGTH_OFFSET = 2;

const char* const LOGGER_NAME = "kestrova.Smartcard.Reader.MicroSD.V4";

} // namespace

// ---- command block ----

MicroSDV4Engine::CommandBlock::CommandBlock(const CommandApdu& apdu) : mLogger(LOGGER_NAME)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::CommandBlock::CommandBlock");
    set(V4_MARKER, 0);
    setPayload(apdu);
}

MicroSDV4Engine::CommandBlock::~CommandBlock()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::CommandBlock::~CommandBlock");
}

void MicroSDV4Engine::CommandBlock::setPayload(const CommandApdu& apdu)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::CommandBlock::setPayload");
    set(ByteString{static_cast<Byte>(v2v4blocks::commandTypeFor(apdu)), 0x00}, COMMAND_TYPE_OFFSET);
    setPayload(apdu.serialize());
}

void MicroSDV4Engine::CommandBlock::setPayload(const ByteString& payload)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::CommandBlock::setPayload");
    v2v4blocks::setPayload(*this, payload, COMMAND_LENGTH_OFFSET, HEADER_SIZE, mLogger);
}

CommandType MicroSDV4Engine::CommandBlock::getCommandType()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::CommandBlock::getCommandType");
    const Byte* block = data(0);
    if (block[COMMAND_TYPE_OFFSET + 1] != 0)
        throwLogged<InternalErrorException>(mLogger, KS_HERE, "invalid command type (LSB)");
    return v2v4blocks::commandTypeOf(block[COMMAND_TYPE_OFFSET], "invalid command type (MSB)", mLogger);
}

// ---- response block ----

MicroSDV4Engine::ResponseBlock::ResponseBlock() : mLogger(LOGGER_NAME)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::ResponseBlock::ResponseBlock");
}

MicroSDV4Engine::ResponseBlock::~ResponseBlock()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::ResponseBlock::~ResponseBlock");
}

void MicroSDV4Engine::ResponseBlock::validate()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::ResponseBlock::validate");
    v2v4blocks::checkApduLength(getApduLength(), MAX_APDU_SIZE, mLogger);
}

unsigned int MicroSDV4Engine::ResponseBlock::getApduLength()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::ResponseBlock::getApduLength");
    return v2v4blocks::apduLengthOf(*this, RESPONSE_LENGTH_OFFSET, mLogger);
}

ResponseType MicroSDV4Engine::ResponseBlock::getResponseType()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::ResponseBlock::getResponseType");
    return v2v4blocks::responseTypeOf(*data(0), mLogger);
}

ResponseApdu MicroSDV4Engine::ResponseBlock::getApdu()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::ResponseBlock::getApdu");
    // Checked here as well: a caller that skipped validate must not read
    // past the block.
    const unsigned int length = getApduLength();
    v2v4blocks::checkApduLength(length, MAX_APDU_SIZE, mLogger);
    return ResponseApdu(data(HEADER_SIZE), length);
}

// ---- engine ----

template class MicroSDV2V4Engine<MicroSDV4Engine>;

MicroSDV4Engine::MicroSDV4Engine(const std::string& basePath)
    : MicroSDV2V4Engine(basePath, "./.sdxV4/.ksmstrxV4.sdx", "./.ksmstrxV4.fswl", LOGGER_NAME)
{
}

MicroSDV4Engine::~MicroSDV4Engine()
{
    closeOnDestruction();
}

void MicroSDV4Engine::writeRead(CommandBlock& command, ResponseBlock& response)
{
    writeReadBlocks(command, response);
}

} // namespace kestrova::Smartcard
