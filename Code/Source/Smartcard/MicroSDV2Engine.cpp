#include <Smartcard/MicroSDV2Engine.h>

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

namespace kestrova::Smartcard {

using iso7816::Atr;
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
constexpr std::size_t EXTENDED_APDU_LIMIT = 65536;
constexpr Byte TERMINAL_CLASS = 0x20;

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
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::CommandBlock::~CommandBlock");
}

void MicroSDV2Engine::CommandBlock::setPayload(const CommandApdu& apdu)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::CommandBlock::setPayload");
    const Byte type = apdu.getCLA() == TERMINAL_CLASS ? COMMAND_TYPE_TERMINAL : COMMAND_TYPE_SMARTCARD;
    set(ByteString{type}, COMMAND_TYPE_OFFSET);
    setPayload(apdu.serialize());
}

void MicroSDV2Engine::CommandBlock::setPayload(const ByteString& payload)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::CommandBlock::setPayload");
    const std::size_t n = payload.size();
    if (n > EXTENDED_APDU_LIMIT)
        throwLogged<LengthException>(mLogger, KS_HERE,
                                     "payload length exceeds extended apdu length of 65535 Bytes");
    if (n > MAX_PAYLOAD_SIZE)
        throwLogged<LengthException>(mLogger, KS_HERE,
                                     "payload length (" + std::to_string(n) + ") is to big. maximum is "
                                         + std::to_string(MAX_PAYLOAD_SIZE));
    set(ByteString{static_cast<Byte>(n >> 8), static_cast<Byte>(n & 0xFF)}, COMMAND_LENGTH_OFFSET);
    set(payload, HEADER_SIZE);
}

CommandType MicroSDV2Engine::CommandBlock::getCommandType()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::CommandBlock::getCommandType");
    const Byte* block = data(0);
    switch (block[COMMAND_TYPE_OFFSET])
    {
    case COMMAND_TYPE_TERMINAL:
        mLogger.traceReturn(KS_HERE, "CommandType", "COMMAND_TYPE_TERMINAL",
                            static_cast<int>(COMMAND_TYPE_TERMINAL));
        return COMMAND_TYPE_TERMINAL;
    case COMMAND_TYPE_SMARTCARD:
        mLogger.traceReturn(KS_HERE, "CommandType", "COMMAND_TYPE_SMARTCARD",
                            static_cast<int>(COMMAND_TYPE_SMARTCARD));
        return COMMAND_TYPE_SMARTCARD;
    default:
        throwLogged<InternalErrorException>(mLogger, KS_HERE, "invalid command type");
    }
}

// ---- response block ----

MicroSDV2Engine::ResponseBlock::ResponseBlock() : mLogger(LOGGER_NAME)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::ResponseBlock::ResponseBlock");
}

MicroSDV2Engine::ResponseBlock::~ResponseBlock()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::ResponseBlock::~ResponseBlock");
}

void MicroSDV2Engine::ResponseBlock::validate()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::ResponseBlock::validate");
    if (getApduLength() > MAX_APDU_SIZE)
        throwLogged<InvalidDataException>(mLogger, KS_HERE, "apdu length exceeds max payload size");
}

unsigned int MicroSDV2Engine::ResponseBlock::getApduLength()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::ResponseBlock::getApduLength");
    const Byte* length = data(RESPONSE_LENGTH_OFFSET);
    const unsigned int len = (static_cast<unsigned int>(length[0]) << 8) | length[1];
    mLogger.traceReturn(KS_HERE, "unsigned int", "len", len);
    return len;
}

ResponseType MicroSDV2Engine::ResponseBlock::getResponseType()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::ResponseBlock::getResponseType");
    const Byte* block = data(0);
    if (block[0] == 0x00)
    {
        if (serialize() != GetWaitingTimeExtensionBlock().serialize())
            throwLogged<IOException>(mLogger, KS_HERE, "invalid waiting time extension block");
        mLogger.traceReturn(KS_HERE, "ResponseType", "RESPONSE_TYPE_WTX",
                            static_cast<int>(RESPONSE_TYPE_WTX));
        return RESPONSE_TYPE_WTX;
    }
    if (block[0] != RESPONSE_PREFIX)
        throwLogged<IOException>(mLogger, KS_HERE, "invalid response type");
    switch (block[RESPONSE_TYPE_OFFSET])
    {
    case RESPONSE_TYPE_TERMINAL:
        mLogger.traceReturn(KS_HERE, "ResponseType", "RESPONSE_TYPE_TERMINAL",
                            static_cast<int>(RESPONSE_TYPE_TERMINAL));
        return RESPONSE_TYPE_TERMINAL;
    case RESPONSE_TYPE_SMARTCARD:
        mLogger.traceReturn(KS_HERE, "ResponseType", "RESPONSE_TYPE_SMARTCARD",
                            static_cast<int>(RESPONSE_TYPE_SMARTCARD));
        return RESPONSE_TYPE_SMARTCARD;
    case RESPONSE_TYPE_WTX:
        mLogger.traceReturn(KS_HERE, "ResponseType", "RESPONSE_TYPE_WTX",
                            static_cast<int>(RESPONSE_TYPE_WTX));
        return RESPONSE_TYPE_WTX;
    default:
        throwLogged<IOException>(mLogger, KS_HERE, "invalid response type");
    }
}

ResponseApdu MicroSDV2Engine::ResponseBlock::getApdu()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::ResponseBlock::getApdu");
    // Checked here as well: a caller that skipped validate must not read
    // past the block.
    const unsigned int length = getApduLength();
    if (length > MAX_APDU_SIZE)
        throwLogged<InvalidDataException>(mLogger, KS_HERE, "apdu length exceeds max payload size");
    return ResponseApdu(data(HEADER_SIZE), length);
}

const MicroSDV2Engine::ResponseBlock& MicroSDV2Engine::ResponseBlock::GetWaitingTimeExtensionBlock()
{
    static const ResponseBlock block;
    return block;
}

// ---- engine ----

const CommandApdu& MicroSDV2Engine::GetIdentifyCommand()
{
    static const CommandApdu command(ByteString{0x20, 0x13, 0x00, 0x80, 0x00});
    return command;
}

const CommandApdu& MicroSDV2Engine::GetResetCommand()
{
    static const CommandApdu command(ByteString{0x20, 0x12, 0x01, 0x01, 0x00});
    return command;
}

const CommandApdu& MicroSDV2Engine::GetCloseCommand()
{
    static const CommandApdu command(ByteString{0x20, 0x15, 0x01, 0x00, 0x00});
    return command;
}

MicroSDV2Engine::MicroSDV2Engine(const std::string& basePath)
    : MicroSDV2V4BaseEngine(basePath, "./.sdxV2/.ksmstrxV2.sdx", "./.ksmstrxV2.fswl"),
      mLogger(LOGGER_NAME)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV2Engine::MicroSDV2Engine");
}

MicroSDV2Engine::~MicroSDV2Engine()
{
    closeOnDestruction();
}

void MicroSDV2Engine::identifyCard()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV2Engine::identifyCard");
    identifyBy([this] { transmit(GetIdentifyCommand()); }, mLogger);
}

Atr MicroSDV2Engine::reset()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV2Engine::reset");
    return resetBy(GetResetCommand(), mLogger);
}

Atr MicroSDV2Engine::getAtr()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV2Engine::getAtr");
    return cachedAtr();
}

void MicroSDV2Engine::transmit(const CommandApdu& apdu)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV2Engine::transmit");
    CommandBlock command(apdu);
    ResponseBlock response;
    transmitOpened([&] { writeRead(command, response); });
}

void MicroSDV2Engine::writeRead(CommandBlock& command, ResponseBlock& response)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV2Engine::writeRead");
    writeThenPoll(command, response, static_cast<std::size_t>(getMagicSectorOffset()), mLogger,
                  "MicroSDV2Engine is closed");
}

int MicroSDV2Engine::getMagicSectorOffset()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2Engine::getMagicSectorOffset");
    const int rv = 0;
    mLogger.traceReturn(KS_HERE, "int", "rv", rv);
    return rv;
}

void MicroSDV2Engine::prepareSdxFile()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV2Engine::prepareSdxFile");
    mLogger.log(KS_HERE, "initializing sdx file", PRIO_DEBUG);
    CommBlock empty;
    mSdxFile->seek(0);
    mSdxFile->write(empty.data(0), empty.length(0));
}

void MicroSDV2Engine::prepareClose()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV2Engine::prepareClose");
    prepareCloseBy([this] { transmit(GetCloseCommand()); }, mLogger);
}

ResponseApdu MicroSDV2Engine::transceiveImpl(const CommandApdu& apdu)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV2Engine::transceiveImpl");
    CommandBlock command(apdu);
    ResponseBlock response;
    writeRead(command, response);
    return response.getApdu();
}

} // namespace kestrova::Smartcard
