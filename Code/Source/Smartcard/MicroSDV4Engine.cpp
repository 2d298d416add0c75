#include <Smartcard/MicroSDV4Engine.h>

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

namespace kestrova::Smartcard {

using iso7816::Atr;
using iso7816::CommandApdu;
using iso7816::ResponseApdu;

namespace {

const ByteString V4_MARKER{0x10, 0x6a, 0xf8, 0x1a, 0xd6, 0xf8, 0xc8, 0x70, 0xac, 0x7e, 0x85,
                           0xf0, 0xe9, 0x9e, 0xf3, 0x9d, 0x1e, 0x11, 0xa1, 0xba, 0x87, 0x4a,
                           0xc6, 0xdb, 0x42, 0x81, 0x15, 0x8e, 0xfe, 0x6d, 0x3c, 0x81};

constexpr std::size_t COMMAND_TYPE_OFFSET = 32;
constexpr std::size_t COMMAND_LENGTH_OFFSET = 34;
constexpr std::size_t RESPONSE_LENGTH_OFFSET = 2;
constexpr std::size_t EXTENDED_APDU_LIMIT = 65536;
constexpr Byte TERMINAL_CLASS = 0x20;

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
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::CommandBlock::~CommandBlock");
}

void MicroSDV4Engine::CommandBlock::setPayload(const CommandApdu& apdu)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::CommandBlock::setPayload");
    const Byte type = apdu.getCLA() == TERMINAL_CLASS ? COMMAND_TYPE_TERMINAL : COMMAND_TYPE_SMARTCARD;
    set(ByteString{type, 0x00}, COMMAND_TYPE_OFFSET);
    setPayload(apdu.serialize());
}

void MicroSDV4Engine::CommandBlock::setPayload(const ByteString& payload)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::CommandBlock::setPayload");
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

CommandType MicroSDV4Engine::CommandBlock::getCommandType()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::CommandBlock::getCommandType");
    const Byte* block = data(0);
    if (block[COMMAND_TYPE_OFFSET + 1] != 0)
        throwLogged<InternalErrorException>(mLogger, KS_HERE, "invalid command type (LSB)");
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
        throwLogged<InternalErrorException>(mLogger, KS_HERE, "invalid command type (MSB)");
    }
}

// ---- response block ----

MicroSDV4Engine::ResponseBlock::ResponseBlock() : mLogger(LOGGER_NAME)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::ResponseBlock::ResponseBlock");
}

MicroSDV4Engine::ResponseBlock::~ResponseBlock()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::ResponseBlock::~ResponseBlock");
}

void MicroSDV4Engine::ResponseBlock::validate()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::ResponseBlock::validate");
    if (getApduLength() > MAX_APDU_SIZE)
        throwLogged<InvalidDataException>(mLogger, KS_HERE, "apdu length exceeds max payload size");
}

unsigned int MicroSDV4Engine::ResponseBlock::getApduLength()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::ResponseBlock::getApduLength");
    const Byte* length = data(RESPONSE_LENGTH_OFFSET);
    const unsigned int len = (static_cast<unsigned int>(length[0]) << 8) | length[1];
    mLogger.traceReturn(KS_HERE, "unsigned int", "len", len);
    return len;
}

ResponseType MicroSDV4Engine::ResponseBlock::getResponseType()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::ResponseBlock::getResponseType");
    switch (*data(0))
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

ResponseApdu MicroSDV4Engine::ResponseBlock::getApdu()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::ResponseBlock::getApdu");
    // Checked here as well: a caller that skipped validate must not read
    // past the block.
    const unsigned int length = getApduLength();
    if (length > MAX_APDU_SIZE)
        throwLogged<InvalidDataException>(mLogger, KS_HERE, "apdu length exceeds max payload size");
    return ResponseApdu(data(HEADER_SIZE), length);
}

// ---- engine ----

const CommandApdu& MicroSDV4Engine::GetIdentifyCommand()
{
    static const CommandApdu command(ByteString{0x20, 0x13, 0x00, 0x80, 0x00});
    return command;
}

const CommandApdu& MicroSDV4Engine::GetResetCommand()
{
    static const CommandApdu command(ByteString{0x20, 0x12, 0x01, 0x01, 0x00});
    return command;
}

const CommandApdu& MicroSDV4Engine::GetCloseCommand()
{
    static const CommandApdu command(ByteString{0x20, 0x15, 0x01, 0x00, 0x00});
    return command;
}

MicroSDV4Engine::MicroSDV4Engine(const std::string& basePath)
    : MicroSDV2V4BaseEngine(basePath, "./.sdxV4/.ksmstrxV4.sdx", "./.ksmstrxV4.fswl"),
      mLogger(LOGGER_NAME)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV4Engine::MicroSDV4Engine");
}

MicroSDV4Engine::~MicroSDV4Engine()
{
    closeOnDestruction();
}

void MicroSDV4Engine::identifyCard()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV4Engine::identifyCard");
    identifyBy([this] { transmit(GetIdentifyCommand()); }, mLogger);
}

Atr MicroSDV4Engine::reset()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV4Engine::reset");
    return resetBy(GetResetCommand(), mLogger);
}

Atr MicroSDV4Engine::getAtr()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV4Engine::getAtr");
    return cachedAtr();
}

void MicroSDV4Engine::transmit(const CommandApdu& apdu)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV4Engine::transmit");
    CommandBlock command(apdu);
    ResponseBlock response;
    transmitOpened([&] { writeRead(command, response); });
}

void MicroSDV4Engine::writeRead(CommandBlock& command, ResponseBlock& response)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV4Engine::writeRead");
    writeThenPoll(command, response, static_cast<std::size_t>(getMagicSectorOffset()), mLogger,
                  "MicroSDV4Engine is closed");
}

int MicroSDV4Engine::getMagicSectorOffset()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV4Engine::getMagicSectorOffset");
    const int rv = 0;
    mLogger.traceReturn(KS_HERE, "int", "rv", rv);
    return rv;
}

void MicroSDV4Engine::prepareSdxFile()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV4Engine::prepareSdxFile");
    mLogger.log(KS_HERE, "initializing sdx file", PRIO_DEBUG);
    CommBlock empty;
    mSdxFile->seek(0);
    mSdxFile->write(empty.data(0), empty.length(0));
}

void MicroSDV4Engine::prepareClose()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV4Engine::prepareClose");
    prepareCloseBy([this] { transmit(GetCloseCommand()); }, mLogger);
}

ResponseApdu MicroSDV4Engine::transceiveImpl(const CommandApdu& apdu)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV4Engine::transceiveImpl");
    CommandBlock command(apdu);
    ResponseBlock response;
    writeRead(command, response);
    return response.getApdu();
}

} // namespace kestrova::Smartcard
