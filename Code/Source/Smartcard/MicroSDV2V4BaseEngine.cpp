#include <Smartcard/MicroSDV2V4BaseEngine.h>

#include <Smartcard/SmartcardException.h>

#include <kestrova/FunctionTracer.h>

namespace kestrova::Smartcard {

using iso7816::Atr;
using iso7816::CommandApdu;

MicroSDV2V4BaseEngine::MicroSDV2V4BaseEngine(const std::string& basePath,
                                             const std::string& sdxRelativePath,
                                             const std::string& wakeLockRelativePath)
    : MicroSDV1V2V4BaseEngine(basePath, sdxRelativePath, wakeLockRelativePath),
      mV2V4Logger("kestrova.Smartcard.Reader.MicroSD.V2V4Base")
{
    FunctionTracer tracer(mV2V4Logger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2V4BaseEngine::MicroSDV2V4BaseEngine");
}

MicroSDV2V4BaseEngine::~MicroSDV2V4BaseEngine()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, mV2V4Logger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV2V4BaseEngine::~MicroSDV2V4BaseEngine");
}

void MicroSDV2V4BaseEngine::transmitOpened(const std::function<void()>& exchange)
{
    std::lock_guard<EngineLock> lock(mEngineLock);
    AutoClose<MicroSDV1V2V4BaseEngine*> closeGuard(this);
    if (isClosed())
        open();
    else
        closeGuard.deactivate();
    exchange();
}

void MicroSDV2V4BaseEngine::identifyBy(const std::function<void()>& transmitGetStatus,
                                       const Logger& logger)
{
    try
    {
        transmitGetStatus();
    }
    catch (const IOException& e)
    {
        throwLogged<SmartcardAbsentExcepion>(
            logger, KS_HERE, std::string("identifying card failed ('") + e.what() + "')");
    }
}

Atr MicroSDV2V4BaseEngine::resetBy(const CommandApdu& requestIcc, const Logger& logger)
{
    try
    {
        const ByteString data = transceive(requestIcc).getData();
        auto atr = std::make_shared<Atr>(Atr::Create(data));
        std::lock_guard<std::mutex> lock(mAtrLock);
        mAtr = atr;
        return *mAtr;
    }
    catch (...)
    {
        logger.log(KS_HERE, "resetting card failed", PRIO_DEBUG);
        throw;
    }
}

Atr MicroSDV2V4BaseEngine::cachedAtr()
{
    {
        std::lock_guard<std::mutex> lock(mAtrLock);
        if (mAtr)
            return *mAtr;
    }
    // The lock is not held across the card exchange: reset takes the engine
    // lock, and a caller holding a transaction must not wait on this one.
    return reset();
}

void MicroSDV2V4BaseEngine::prepareCloseBy(const std::function<void()>& transmitEject,
                                           const Logger& logger)
{
    try
    {
        transmitEject();
    }
    catch (const IOException& e)
    {
        logger.log(KS_HERE,
                   std::string("sending close command to terminal failed (") + e.what() + ")",
                   PRIO_WARNING);
    }
}

} // namespace kestrova::Smartcard
