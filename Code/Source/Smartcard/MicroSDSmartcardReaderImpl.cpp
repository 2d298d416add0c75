#include <Smartcard/MicroSDSmartcardReaderImpl.h>

#include <Smartcard/MicroSDSmartcardConnectionImpl.h>

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

namespace kestrova::Smartcard {

MicroSDSmartcardReaderImpl::MicroSDSmartcardReaderImpl(std::shared_ptr<MicroSDEngine> engine)
    : mLogger("kestrova.Smartcard.Reader.MicroSD"), mEngine(std::move(engine))
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDSmartcardReaderImpl::MicroSDSmartcardReaderImpl");
    if (!mEngine)
        throwLogged<NullPointerException>(mLogger, KS_HERE, "micro sd engine is null");
    try
    {
        // Only to power the card; the answer to reset is fetched again when
        // the slot status is read.
        mEngine->reset();
    }
    catch (const Exception&)
    {
        // A drive without a card of this generation still gets its reader:
        // its slot status reports the absence.
        mLogger.log(KS_HERE, "asuming no card inserted", PRIO_DEBUG);
    }
}

MicroSDSmartcardReaderImpl::~MicroSDSmartcardReaderImpl() = default;

SmartcardReader::SlotStatus MicroSDSmartcardReaderImpl::getSlotStatus()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDSmartcardReaderImpl::getSlotStatus");
    try
    {
        return probeSlotStatus();
    }
    catch (const Exception&)
    {
        // Whatever of our own went wrong, no card answered in this slot; the
        // engine has logged the cause.
        return SlotStatus();
    }
}

SmartcardReader::SlotStatus MicroSDSmartcardReaderImpl::probeSlotStatus()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDSmartcardReaderImpl::probeSlotStatus");
    try
    {
        mEngine->identifyCard();
        return SlotStatus(mEngine->getAtr());
    }
    catch (const InvalidHandleException&)
    {
        // The exchange never reached the card: nothing is known of the slot.
        throw;
    }
    catch (const Exception&)
    {
        return SlotStatus();
    }
}

std::shared_ptr<SmartcardReader::SmartcardConnection> MicroSDSmartcardReaderImpl::connectToSmartcard()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDSmartcardReaderImpl::connectToSmartcard");
    // Only a connection keeps the engine open between two exchanges.
    if (!mEngine->isClosed())
        throwLogged<InvalidStateException>(mLogger, KS_HERE, "already connected to smart card",
                                           PRIO_DEBUG, ClassName::QUALIFIED);
    return std::make_shared<MicroSDSmartcardConnectionImpl>(mEngine);
}

void MicroSDSmartcardReaderImpl::connectToReader()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDSmartcardReaderImpl::connectToReader");
    throwLogged<NotSupportedException>(mLogger, KS_HERE, "");
}

} // namespace kestrova::Smartcard
