#include <Smartcard/T1Protocol.h>

#include <Smartcard/SmartcardException.h>

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/Split.h>
#include <kestrova/ThrowLogged.h>

#include <string>

namespace kestrova::Smartcard::iso7816 {

namespace {

const BitField<Byte> NAD_ZERO{Byte{0x00}};

// S-block command of the card's waiting-time-extension request.
constexpr Byte WTX_REQUEST = 0xC3;
constexpr Byte IFS_RESPONSE = 0xE1;

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

T1Protocol::T1Protocol()
    : mLogger("kestrova.Smartcard.T1Protocol"), mSequenceNumber(false), mMaxInfoSize(MAX_INFO_SIZE)
{
    static_assert(MAX_INFO_SIZE <= T1Tpdu::MAX_LEN_INFO, "pieces must fit one block");
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::T1Protocol::T1Protocol");
}

T1Protocol::~T1Protocol()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, mLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::T1Protocol::~T1Protocol");
}

void T1Protocol::resetSequenceNumber()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::T1Protocol::resetSequenceNumber");
    mSequenceNumber = false;
}

Atr T1Protocol::t1Reset()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::T1Protocol::t1Reset");
    resetSequenceNumber();
    Atr atr = transceiveT1Reset();
    prepareChaining();
    return atr;
}

void T1Protocol::prepareChaining()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::T1Protocol::prepareChaining");
    const CommandT1Tpdu request(T1Tpdu::createInfoSizeChangeRequest(NAD_ZERO, mMaxInfoSize));
    const ResponseT1Tpdu answer = t1Transceive(request);
    // The card must take our size as it is; anything else, a valid block
    // included, leaves the sizes of the two sides uncertain.
    if (answer != T1Tpdu::createInfoSizeChangeResponse(NAD_ZERO, mMaxInfoSize))
        throwLogged<ChainingRequestFailedT1ProtocolException>(
            mLogger, KS_HERE, "prepare chaining failed. unexpected response T1Tpdu.");
}

ResponseApdu T1Protocol::t1Transceive(const CommandApdu& command)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::T1Protocol::t1Transceive");
    Poco::Mutex::ScopedLock lock(mMutex);

    const Poco::SharedPtr<std::vector<ByteString>> pieces =
        splitIntoParts(command.serialize(), mMaxInfoSize);
    if (pieces->size() > 1)
        prepareChaining();

    for (std::size_t i = 0; i < pieces->size(); ++i)
    {
        const bool more = i + 1 < pieces->size();
        T1Tpdu::IBlockPcb pcb;
        if (mLogger.is(PRIO_DEBUG))
            mLogger.log(KS_HERE, std::string("set T1Tpdu sequence number: ") + boolText(mSequenceNumber),
                        PRIO_DEBUG);
        pcb.setSequenceNumber(mSequenceNumber);
        if (mLogger.is(PRIO_DEBUG))
            mLogger.log(KS_HERE, std::string("more data bit: ") + boolText(more), PRIO_DEBUG);
        pcb.setMoreDataBit(more);

        ResponseT1Tpdu answer = t1Transceive(CommandT1Tpdu(NAD_ZERO, pcb, (*pieces)[i]));
        switch (answer.getBlockType())
        {
        case T1Tpdu::RBlock:
            // An acknowledgement; the block level has checked its N(R).
            continue;
        case T1Tpdu::SBlock:
            throwLogged<InvalidStateException>(mLogger, KS_HERE, "unexpected sblock");
        case T1Tpdu::IBlock:
            break;
        }
        if (more)
            throwLogged<T1ProtocolException>(mLogger, KS_HERE, "IBlock as response while chaining");

        // The card's answer, chained while its I-blocks carry M = 1: each
        // further piece is asked for with an R-block naming its N(S). A card
        // that never ends its chain is stopped once the longest response is
        // exceeded, in bytes or (for empty pieces) in blocks.
        ByteString data = answer.getInfo();
        std::size_t blocks = 1;
        while (answer.getPcbAs<T1Tpdu::IBlockPcb>().getMoreDataBit())
        {
            const bool next = !answer.getPcbAs<T1Tpdu::IBlockPcb>().getSequenceNumber();
            answer = t1Transceive(CommandT1Tpdu(NAD_ZERO, T1Tpdu::RBlockPcb(next)));
            if (answer.getBlockType() != T1Tpdu::IBlock)
                throwLogged<InvalidStateException>(mLogger, KS_HERE, "unexpected block type");
            if (data.size() + answer.getInfoSize() > MAX_RESPONSE_SIZE)
                throwLogged<T1ProtocolException>(
                    mLogger, KS_HERE,
                    "chained response exceeds " + std::to_string(MAX_RESPONSE_SIZE) + " bytes");
            if (++blocks > MAX_RESPONSE_SIZE)
                throwLogged<T1ProtocolException>(
                    mLogger, KS_HERE,
                    "chained response exceeds " + std::to_string(MAX_RESPONSE_SIZE) + " blocks");
            data += answer.getInfo();
        }
        return ResponseApdu(data);
    }
    throwLogged<T1ProtocolException>(mLogger, KS_HERE, "no response received");
}

ResponseT1Tpdu T1Protocol::t1Transceive(const CommandT1Tpdu& command)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::T1Protocol::t1Transceive");
    Poco::Mutex::ScopedLock lock(mMutex);

    transmitT1Tpdu(command);
    Poco::SharedPtr<Timeout> timeout(new Timeout("T=1 transceive"));
    std::int64_t wait = WAIT_MILLISECONDS;
    int errorCount = 0;
    for (;;)
    {
        timeout->reset(wait);
        // A failure of the hook (its TimeoutException included) ends the call as it is.
        ResponseT1Tpdu response = receiveT1Tpdu(timeout);
        try
        {
            if (!response.isCrcValid())
                throwLogged<IOException>(mLogger, KS_HERE, "response T1Tpdu has invalid crc");

            switch (response.getBlockType())
            {
            case T1Tpdu::IBlock:
                // The last block of the card's chain ends our I-block's exchange.
                if (!response.getPcbAs<T1Tpdu::IBlockPcb>().getMoreDataBit())
                    mSequenceNumber = !mSequenceNumber;
                return response;

            case T1Tpdu::SBlock:
            {
                const Byte sCommand = response.getPcbAs<T1Tpdu::SBlockPcb>().getCommand();
                if (sCommand == WTX_REQUEST)
                {
                    // The multiplier stays in force for every later wait of this call.
                    const ByteString info = response.getInfo();
                    wait = info.empty() ? 0 : std::int64_t{info[0]} * WAIT_MILLISECONDS;
                    CommandT1Tpdu answer(response);
                    answer.setPcb(T1Tpdu::SBlockPcb::ResponseWaitingTimeExtensionPcb());
                    transmitT1Tpdu(answer);
                    continue;
                }
                if (sCommand == IFS_RESPONSE)
                    return response;   // prepareChaining judges it
                throwLogged<IOException>(mLogger, KS_HERE,
                                         "unexpected response T=1 TPDU. unexpected SBlock type.");
            }

            case T1Tpdu::RBlock:
            {
                const T1Tpdu::RBlockPcb pcb = response.getPcbAs<T1Tpdu::RBlockPcb>();
                switch (pcb.getError())
                {
                case 0:
                    // Acknowledges our I-block and asks for the next one.
                    if (pcb.getSequenceNumber() != !mSequenceNumber)
                        throwLogged<T1ProtocolException>(mLogger, KS_HERE,
                                                         "unexpected next sequence number");
                    mSequenceNumber = !mSequenceNumber;
                    return response;
                case 1:
                case 2:
                    if (mLogger.is(PRIO_WARNING))
                        mLogger.log(KS_HERE,
                                    "response T=1 TPDU error (errorCount = "
                                        + std::to_string(errorCount) + ")",
                                    PRIO_WARNING);
                    if (++errorCount > 1)
                        throwLogged<IOException>(mLogger, KS_HERE, "T=1 protocol reset needed");
                    if (mLogger.is(PRIO_WARNING))
                        mLogger.log(KS_HERE, "send again", PRIO_WARNING);
                    // The block of this call, also after a waiting-time answer.
                    transmitT1Tpdu(command);
                    continue;
                default:
                    throwLogged<IOException>(mLogger, KS_HERE,
                                             "unexpected response T=1 TPDU. unexpected RBlock type.");
                }
            }
            }
        }
        catch (...)
        {
            dumpResponse(response);
            throw;
        }
    }
}

void T1Protocol::dumpResponse(const ResponseT1Tpdu& response) const
{
    try
    {
        if (mLogger.is(PRIO_DEBUG))
        {
            const ByteString bytes = response.serialize();
            mLogger.dump(KS_HERE, "response T=1 TPDU", bytes.data(), bytes.size(), PRIO_DEBUG);
        }
    }
    catch (...)
    {
        // A failing log output must not replace the failure being reported.
    }
}

} // namespace kestrova::Smartcard::iso7816
