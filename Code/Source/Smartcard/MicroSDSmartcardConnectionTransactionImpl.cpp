#include <Smartcard/MicroSDSmartcardConnectionTransactionImpl.h>

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

#include <platform/Win32Thread.h>

namespace kestrova::Smartcard {

using iso7816::CommandApdu;
using iso7816::ResponseApdu;

MicroSDSmartcardConnectionTransactionImpl::MicroSDSmartcardConnectionTransactionImpl(
    std::shared_ptr<MicroSDEngine> engine)
    : mLogger("kestrova.Smartcard.Reader.MicroSD"), mEngine(std::move(engine)),
      mOwnerThreadId(GetCurrentThreadId())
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
        if (mEngine && GetCurrentThreadId() != mOwnerThreadId)
        {
            // Only the owning thread may unlock the engine lock. The lock stays
            // held by the owner, and the other threads go on waiting for it.
            mLogger.log(KS_HERE,
                        "transaction destroyed on a thread that does not hold it, "
                        "engine lock left to its owner",
                        PRIO_ERROR);
            return;
        }
        close();
    }
    catch (...)
    {
        // Nothing may leave a destructor.
    }
}

void MicroSDSmartcardConnectionTransactionImpl::close()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDSmartcardConnectionTransactionImpl::close");
    if (!mEngine)
        return;
    if (GetCurrentThreadId() != mOwnerThreadId)
        throwLogged<InvalidStateException>(mLogger, KS_HERE, "transaction is held by another thread");
    mEngine->unsetTransactionLock();
    mEngine.reset();
}

bool MicroSDSmartcardConnectionTransactionImpl::isClosed() const
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDSmartcardConnectionTransactionImpl::isClosed");
    const bool closed = !mEngine;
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
    if (!mEngine)
        throwLogged<InvalidStateException>(mLogger, KS_HERE, "transaction already closed");
    return mEngine->transceive(command);
}

} // namespace kestrova::Smartcard
