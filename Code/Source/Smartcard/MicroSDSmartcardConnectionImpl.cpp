#include <Smartcard/MicroSDSmartcardConnectionImpl.h>

#include <Smartcard/MicroSDSmartcardConnectionTransactionImpl.h>
#include <Smartcard/SmartcardException.h>

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

#include <exception>

namespace kestrova::Smartcard {

using iso7816::Atr;
using iso7816::CommandApdu;
using iso7816::ResponseApdu;

MicroSDSmartcardConnectionImpl::MicroSDSmartcardConnectionImpl(std::shared_ptr<MicroSDEngine> engine)
    : mLogger("kestrova.Smartcard.Reader.MicroSD"), mEngine(std::move(engine))
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDSmartcardConnectionImpl::MicroSDSmartcardConnectionImpl");
    if (!mEngine)
        throwLogged<InternalErrorException>(mLogger, KS_HERE, "micro sd engine is null");
    // A failed open has closed whatever it opened; no connection exists then.
    mEngine->open();
}

MicroSDSmartcardConnectionImpl::~MicroSDSmartcardConnectionImpl()
{
    try
    {
        FunctionTracer tracer(mLogger, KS_HERE,
                              "kestrova::Smartcard::MicroSDSmartcardConnectionImpl::~MicroSDSmartcardConnectionImpl");
        try
        {
            close();
        }
        catch (const std::exception& e)
        {
            mLogger.log(KS_HERE, std::string("closing connection failed (") + e.what() + ")",
                        PRIO_ERROR);
        }
    }
    catch (...)
    {
        // Nothing may leave a destructor; the engine's own destructor closes
        // it once its last owner lets go.
    }
}

std::shared_ptr<MicroSDEngine> MicroSDSmartcardConnectionImpl::engine() const
{
    std::lock_guard<std::mutex> lock(mEngineMutex);
    return mEngine;
}

bool MicroSDSmartcardConnectionImpl::drop(const std::shared_ptr<MicroSDEngine>& engine) const
{
    std::lock_guard<std::mutex> lock(mEngineMutex);
    if (!engine || mEngine != engine)
        return false;
    mEngine.reset();
    return true;
}

void MicroSDSmartcardConnectionImpl::close()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDSmartcardConnectionImpl::close");
    // Dropped first: even when closing the engine fails, the connection is
    // closed, and the engine's destructor tries again.
    const std::shared_ptr<MicroSDEngine> engine = this->engine();
    if (drop(engine))
        engine->close();
}

bool MicroSDSmartcardConnectionImpl::isClosed() const
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDSmartcardConnectionImpl::isClosed");
    bool closed = true;
    const std::shared_ptr<MicroSDEngine> engine = this->engine();
    if (engine && engine->isClosed())
    {
        // The exchange file has gone with the card: nothing left to close.
        drop(engine);
    }
    else if (engine)
    {
        try
        {
            engine->identifyCard();
            closed = false;
        }
        catch (const SmartcardAbsentExcepion&)
        {
            if (drop(engine))
                engine->close();
        }
    }
    if (closed)
        mLogger.traceReturn(KS_HERE, "bool", "true", true);
    else
        mLogger.traceReturn(KS_HERE, "bool", "false", false);
    return closed;
}

Atr MicroSDSmartcardConnectionImpl::reset()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDSmartcardConnectionImpl::reset");
    // The probe first; a close on another thread may still come in between.
    const std::shared_ptr<MicroSDEngine> engine = isClosed() ? nullptr : this->engine();
    if (!engine)
        throwLogged<InvalidStateException>(mLogger, KS_HERE, "connection already closed", PRIO_DEBUG,
                                           ClassName::QUALIFIED);
    return engine->reset();
}

ResponseApdu MicroSDSmartcardConnectionImpl::transceive(const CommandApdu& command)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDSmartcardConnectionImpl::transceive");
    const std::shared_ptr<MicroSDEngine> engine = this->engine();
    if (!engine)
        throwLogged<InvalidStateException>(mLogger, KS_HERE, "connection already closed", PRIO_DEBUG,
                                           ClassName::QUALIFIED);
    return engine->transceive(command);
}

void MicroSDSmartcardConnectionImpl::getSmartcardStatus()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDSmartcardConnectionImpl::getSmartcardStatus");
    throwLogged<NotImplementedException>(mLogger, KS_HERE, "not implemented");
}

std::shared_ptr<SmartcardReader::SmartcardConnection::Transaction>
MicroSDSmartcardConnectionImpl::getTransaction()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDSmartcardConnectionImpl::getTransaction");
    const std::shared_ptr<MicroSDEngine> engine = this->engine();
    if (!engine)
        throwLogged<InvalidStateException>(mLogger, KS_HERE, "connection already closed", PRIO_DEBUG,
                                           ClassName::QUALIFIED);
    return std::make_shared<MicroSDSmartcardConnectionTransactionImpl>(engine);
}

} // namespace kestrova::Smartcard
