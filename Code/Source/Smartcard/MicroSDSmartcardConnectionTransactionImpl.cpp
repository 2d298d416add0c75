#include <Smartcard/MicroSDSmartcardConnectionTransactionImpl.h>

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

#include <exception>

namespace kestrova::Smartcard {

using iso7816::CommandApdu;
using iso7816::ResponseApdu;

MicroSDSmartcardConnectionTransactionImpl::MicroSDSmartcardConnectionTransactionImpl(
    std::shared_ptr<MicroSDEngine> engine)
    : mLogger("kestrova.Smartcard.Reader.MicroSD"), mEngine(std::move(engine))
{
    FunctionTracer tracer(
        mLogger, KS_HERE,
        "kestrova::Smartcard::MicroSDSmartcardConnectionTransactionImpl::MicroSDSmartcardConnectionTransactionImpl");
    if (!mEngine)
        throwLogged<InternalErrorException>(mLogger, KS_HERE, "micro sd engine is null");
    mEngine->setTransactionLock();
}

MicroSDSmartcardConnectionTransactionImpl::~MicroSDSmartcardConnectionTransactionImpl()
{
    try
    {
        FunctionTracer tracer(
            mLogger, KS_HERE,
            "kestrova::Smartcard::MicroSDSmartcardConnectionTransactionImpl::~MicroSDSmartcardConnectionTransactionImpl");
        try
        {
            close();
        }
        catch (const std::exception& e)
        {
            mLogger.log(KS_HERE, std::string("closing transaction failed (") + e.what() + ")",
                        PRIO_ERROR);
        }
    }
    catch (...)
    {
        // Nothing may leave a destructor.
    }
}

std::shared_ptr<MicroSDEngine> MicroSDSmartcardConnectionTransactionImpl::engine() const
{
    std::lock_guard<std::mutex> lock(mEngineMutex);
    return mEngine;
}

void MicroSDSmartcardConnectionTransactionImpl::close()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDSmartcardConnectionTransactionImpl::close");
    std::shared_ptr<MicroSDEngine> engine;
    {
        std::lock_guard<std::mutex> lock(mEngineMutex);
        engine.swap(mEngine);
    }
    if (engine)
        engine->unsetTransactionLock();
}

bool MicroSDSmartcardConnectionTransactionImpl::isClosed() const
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDSmartcardConnectionTransactionImpl::isClosed");
    const bool closed = !engine();
    if (closed)
        mLogger.traceReturn(KS_HERE, "bool", "true", true);
    else
        mLogger.traceReturn(KS_HERE, "bool", "false", false);
    return closed;
}

ResponseApdu MicroSDSmartcardConnectionTransactionImpl::transceive(const CommandApdu& command)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDSmartcardConnectionTransactionImpl::transceive");
    const std::shared_ptr<MicroSDEngine> engine = this->engine();
    if (!engine)
        throwLogged<InvalidStateException>(mLogger, KS_HERE, "transaction already closed");
    return engine->transceive(command);
}

} // namespace kestrova::Smartcard
