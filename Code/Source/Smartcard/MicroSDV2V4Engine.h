#pragma once

#include <Smartcard/MicroSDV2V4BaseEngine.h>

#include <kestrova/FunctionTracer.h>

#include <string>

namespace kestrova::Smartcard {

/// The operations of the V2 and V4 engines, written once over the
/// generation's blocks and names. ENGINE is the generation's engine class,
/// derived from this one; it gives NAME (its class name, used in trace
/// scopes and in the closed-engine message), its nested CommBlock,
/// CommandBlock and ResponseBlock, and writeRead over those two blocks.
/// Each instantiation has its own terminal commands: the generations share
/// no object.
template <class ENGINE>
class MicroSDV2V4Engine : public MicroSDV2V4BaseEngine
{
public:
    /// The CT-BCS commands, built once per generation on first use.
    static const iso7816::CommandApdu& GetIdentifyCommand();   // GET STATUS 20 13 00 80 00
    static const iso7816::CommandApdu& GetResetCommand();      // REQUEST ICC 20 12 01 01 00
    static const iso7816::CommandApdu& GetCloseCommand();      // EJECT ICC 20 15 01 00 00

    void identifyCard() override;
    iso7816::Atr reset() override;
    iso7816::Atr getAtr() override;

    /// One terminal command; opens and closes a closed engine around it.
    void transmit(const iso7816::CommandApdu& apdu);
    int getMagicSectorOffset();

protected:
    MicroSDV2V4Engine(const std::string& basePath, const std::string& sdxRelativePath,
                      const std::string& wakeLockRelativePath, const char* loggerName);

    void prepareSdxFile() override;
    void prepareClose() override;
    iso7816::ResponseApdu transceiveImpl(const iso7816::CommandApdu& apdu) override;

    /// The body of the generation's writeRead: the write-then-poll exchange
    /// at the block offset, with the generation's closed-engine message.
    template <class COMMAND_BLOCK, class RESPONSE_BLOCK>
    void writeReadBlocks(COMMAND_BLOCK& command, RESPONSE_BLOCK& response);

    Logger mLogger;

private:
    /// "kestrova::Smartcard::" + the generation's class name + "::" + operation,
    /// built once per operation and generation.
    static std::string qualified(const char* operation)
    {
        return std::string("kestrova::Smartcard::") + ENGINE::NAME + "::" + operation;
    }
    ENGINE& self() { return static_cast<ENGINE&>(*this); }
};

template <class ENGINE>
MicroSDV2V4Engine<ENGINE>::MicroSDV2V4Engine(const std::string& basePath,
                                             const std::string& sdxRelativePath,
                                             const std::string& wakeLockRelativePath,
                                             const char* loggerName)
    : MicroSDV2V4BaseEngine(basePath, sdxRelativePath, wakeLockRelativePath), mLogger(loggerName)
{
    static const std::string name = qualified(ENGINE::NAME);
    FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
}

template <class ENGINE>
const iso7816::CommandApdu& MicroSDV2V4Engine<ENGINE>::GetIdentifyCommand()
{
    static const iso7816::CommandApdu command(ByteString{0x20, 0x13, 0x00, 0x80, 0x00});
    return command;
}

template <class ENGINE>
const iso7816::CommandApdu& MicroSDV2V4Engine<ENGINE>::GetResetCommand()
{
    static const iso7816::CommandApdu command(ByteString{0x20, 0x12, 0x01, 0x01, 0x00});
    return command;
}

template <class ENGINE>
const iso7816::CommandApdu& MicroSDV2V4Engine<ENGINE>::GetCloseCommand()
{
    static const iso7816::CommandApdu command(ByteString{0x20, 0x15, 0x01, 0x00, 0x00});
    return command;
}

template <class ENGINE>
void MicroSDV2V4Engine<ENGINE>::identifyCard()
{
    static const std::string name = qualified("identifyCard");
    FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
    identifyBy([this] { transmit(GetIdentifyCommand()); }, mLogger);
}

template <class ENGINE>
iso7816::Atr MicroSDV2V4Engine<ENGINE>::reset()
{
    static const std::string name = qualified("reset");
    FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
    return resetBy(GetResetCommand(), mLogger);
}

template <class ENGINE>
iso7816::Atr MicroSDV2V4Engine<ENGINE>::getAtr()
{
    static const std::string name = qualified("getAtr");
    FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
    return cachedAtr();
}

template <class ENGINE>
void MicroSDV2V4Engine<ENGINE>::transmit(const iso7816::CommandApdu& apdu)
{
    static const std::string name = qualified("transmit");
    FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
    // The blocks are built first: an APDU too long for the block fails
    // before the engine is opened for it.
    typename ENGINE::CommandBlock command(apdu);
    typename ENGINE::ResponseBlock response;
    transmitOpened([&] { self().writeRead(command, response); });
}

template <class ENGINE>
int MicroSDV2V4Engine<ENGINE>::getMagicSectorOffset()
{
    static const std::string name = qualified("getMagicSectorOffset");
    FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
    const int rv = 0;
    mLogger.traceReturn(KS_HERE, "int", "rv", rv);
    return rv;
}

template <class ENGINE>
void MicroSDV2V4Engine<ENGINE>::prepareSdxFile()
{
    static const std::string name = qualified("prepareSdxFile");
    FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
    mLogger.log(KS_HERE, "initializing sdx file", PRIO_DEBUG);
    typename ENGINE::CommBlock empty;
    mSdxFile->seek(0);
    mSdxFile->write(empty.data(0), empty.length(0));
}

template <class ENGINE>
void MicroSDV2V4Engine<ENGINE>::prepareClose()
{
    static const std::string name = qualified("prepareClose");
    FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
    prepareCloseBy([this] { transmit(GetCloseCommand()); }, mLogger);
}

template <class ENGINE>
iso7816::ResponseApdu MicroSDV2V4Engine<ENGINE>::transceiveImpl(const iso7816::CommandApdu& apdu)
{
    static const std::string name = qualified("transceiveImpl");
    FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
    typename ENGINE::CommandBlock command(apdu);
    typename ENGINE::ResponseBlock response;
    self().writeRead(command, response);
    return response.getApdu();
}

template <class ENGINE>
template <class COMMAND_BLOCK, class RESPONSE_BLOCK>
void MicroSDV2V4Engine<ENGINE>::writeReadBlocks(COMMAND_BLOCK& command, RESPONSE_BLOCK& response)
{
    static const std::string name = qualified("writeRead");
    static const std::string closedText = std::string(ENGINE::NAME) + " is closed";
    FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
    writeThenPoll(command, response, static_cast<std::size_t>(getMagicSectorOffset()), mLogger,
                  closedText.c_str());
}

} // namespace kestrova::Smartcard
