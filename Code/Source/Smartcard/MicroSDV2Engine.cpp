#include <Smartcard/MicroSDV2Engine.h>

#include <Smartcard/MicroSDV2V4Blocks.h>

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

namespace kestrova::Smartcard {

using iso7816::CommandApdu;
using iso7816::ResponseApdu;

namespace {

const ByteString V2_MARKER{0x75, 0xa2, 0x30, 0xe7, 0x8d, 0xea, 0xab, 0x43,
                           0xca, 0xeb, 0xf7, 0x85, 0xc0, 0x7a, 0x8f, 0xd6};

constexpr Byte COMMAND_PREFIX = 0x16;
constexpr Byte RESPONSE_PREFIX = 0x06;
constexpr std::size_t COMMAND_TYPE_OFFSET = 1;
constexpr std::size_t COMMAND_MARKER_OFFSET = 4;
constexpr std::size_t COMMAND_LENGTH_OFFSET = 20;
constexpr std::size_t RESPONSE_TYPE_OFFSET = 1;
constexpr std::size_t RESPONSE_LENGTH_OFFSET = 4;

const char* const LOGGER_NAME = "kestrova.Smartcard.Reader.MicroSD.V2";

} // namespace

// ---- command block ----

MicroSDV2Engine::CommandBlock::CommandBlock(const CommandApdu& apdu) : mLogger(LOGGER_NAME)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::CommandBlock::CommandBlock");
    set(ByteString{COMMAND_PREFIX, 0x00, 0x00, 0x00}, 0);
    set(V2_MARKER, COMMAND_MARKER_OFFSET);
    setPayload(apdu);
}

MicroSDV2Engine::CommandBlock::~CommandBlock()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::CommandBlock::~CommandBlock");
}

void MicroSDV2Engine::CommandBlock::setPayload(const CommandApdu& apdu)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::CommandBlock::setPayload");
    set(ByteString{static_cast<Byte>(v2v4blocks::commandTypeFor(apdu))}, COMMAND_TYPE_OFFSET);
    setPayload(apdu.serialize());
}

void MicroSDV2Engine::CommandBlock::setPayload(const ByteString& payload)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::CommandBlock::setPayload");
    v2v4blocks::setPayload(*this, payload, COMMAND_LENGTH_OFFSET, HEADER_SIZE, mLogger);
}

CommandType MicroSDV2Engine::CommandBlock::getCommandType()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::CommandBlock::getCommandType");
    return v2v4blocks::commandTypeOf(data(0)[COMMAND_TYPE_OFFSET], "invalid command type", mLogger);
}

// ---- response block ----

MicroSDV2Engine::ResponseBlock::ResponseBlock() : mLogger(LOGGER_NAME)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::ResponseBlock::ResponseBlock");
}

MicroSDV2Engine::ResponseBlock::~ResponseBlock()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::ResponseBlock::~ResponseBlock");
}

void MicroSDV2Engine::ResponseBlock::validate()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::ResponseBlock::validate");
    v2v4blocks::checkApduLength(getApduLength(), MAX_APDU_SIZE, mLogger);
}

unsigned int MicroSDV2Engine::ResponseBlock::getApduLength()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::ResponseBlock::getApduLength");
    return v2v4blocks::apduLengthOf(*this, RESPONSE_LENGTH_OFFSET, mLogger);
}

ResponseType MicroSDV2Engine::ResponseBlock::getResponseType()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::ResponseBlock::getResponseType");
    const Byte* block = data(0);
    if (block[0] == 0x00)
    {
        // A V2 card asks to wait with the all-zero block.
        if (*this != GetWaitingTimeExtensionBlock())
            throwLogged<IOException>(mLogger, KS_HERE, "invalid waiting time extension block");
        return v2v4blocks::responseTypeOf(RESPONSE_TYPE_WTX, mLogger);
    }
    if (block[0] != RESPONSE_PREFIX)
        throwLogged<IOException>(mLogger, KS_HERE, "invalid response type");
    return v2v4blocks::responseTypeOf(block[RESPONSE_TYPE_OFFSET], mLogger);
}

ResponseApdu MicroSDV2Engine::ResponseBlock::getApdu()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::ResponseBlock::getApdu");
    // Checked here as well: a caller that skipped validate must not read
    // past the block.
    const unsigned int length = getApduLength();
    v2v4blocks::checkApduLength(length, MAX_APDU_SIZE, mLogger);
    return ResponseApdu(data(HEADER_SIZE), length);
}

const MicroSDV2Engine::ResponseBlock& MicroSDV2Engine::ResponseBlock::GetWaitingTimeExtensionBlock()
{
    static const ResponseBlock block;
    return block;
}

// ---- engine ----

template class MicroSDV2V4Engine<MicroSDV2Engine>;

MicroSDV2Engine::MicroSDV2Engine(const std::string& basePath)
    : MicroSDV2V4Engine(basePath, "./.sdxV2/.ksmstrxV2.sdx", "./.ksmstrxV2.fswl", LOGGER_NAME)
{
}

MicroSDV2Engine::~MicroSDV2Engine()
{
    closeOnDestruction();
}

void MicroSDV2Engine::writeRead(CommandBlock& command, ResponseBlock& response)
{
    writeReadBlocks(command, response);
}

} // namespace kestrova::Smartcard
