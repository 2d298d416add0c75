#pragma once

#include <kestrova/Closeable.h>
#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/Logger.h>
#include <kestrova/ThrowLogged.h>
#include <kestrova/detail/ExceptionText.h>

#include <Poco/SharedPtr.h>

#include <exception>
#include <string>

namespace kestrova {

namespace detail {
/// Runs close() at scope exit. A failing close leaves the destructor when no
/// other exception is in flight; while one is, it is logged and dropped,
/// because two exceptions at once would end the process.
template <class POINTER>
void closeAtScopeExit(const Logger& logger, POINTER& object, int uncaughtAtStart,
                      const char* scopeName)
{
    // Runs in a destructor: a failing entry line is dropped, not passed on,
    // so it can neither keep the object open nor end the process.
    FunctionTracer tracer(FunctionTracer::InDestructor{}, logger, KS_HERE, scopeName);
    try
    {
        if (logger.is(PRIO_TRACE))
            logger.log(KS_HERE, "AutoClose<CLOSABLE> triggered", PRIO_TRACE);
    }
    catch (...)
    {
        // A failing log output must not keep the object open.
    }
    try
    {
        if (object && !object->isClosed())
            object->close();
    }
    catch (...)
    {
        if (std::uncaught_exceptions() <= uncaughtAtStart)
            throw;
        try
        {
            logger.log(KS_HERE, "AutoClose<CLOSABLE> close failed while unwinding: "
                                    + currentExceptionText(), PRIO_ERROR);
        }
        catch (...)
        {
            // Nothing may leave a destructor during unwinding.
        }
    }
}
} // namespace detail

/// Base of every close guard: lets a caller deactivate a guard of any type.
class Closeable::AutoCloseBase
{
public:
    virtual ~AutoCloseBase() noexcept(false) = default;
    virtual void deactivate() = 0;
};

/// Closes its object at scope exit unless deactivated; leaves an object that
/// is already closed alone. Use the pointer form AutoClose<C*> (does not own
/// the object) or the shared-pointer form AutoClose<Poco::SharedPtr<C>>
/// (keeps the object alive). A local of the block it guards: not copied.
/// A null object is refused with NullPointerException "closeable is null".
template <class CLOSABLE>
class Closeable::AutoClose : public Closeable::AutoCloseBase
{
public:
    AutoClose(const AutoClose&) = delete;
    AutoClose& operator=(const AutoClose&) = delete;
    ~AutoClose() noexcept(false) override = default;

    void deactivate() override
    {
        mActive = false;
        if (mLogger.is(PRIO_TRACE))
            mLogger.log(KS_HERE, "AutoClose<CLOSABLE> deactivated", PRIO_TRACE);
    }

protected:
    AutoClose() : mLogger("kestrova.Closable.AutoClose.CLOSABLE") {}

    void activated(bool objectIsNull)
    {
        if (objectIsNull)
            throwLogged<NullPointerException>(mLogger, KS_HERE, "closeable is null");
        if (mLogger.is(PRIO_TRACE))
            mLogger.log(KS_HERE, "AutoClose<CLOSABLE> activated", PRIO_TRACE);
    }

    virtual void autoClose() = 0;

    Logger mLogger;
    bool mActive = true;
    int mUncaughtAtStart = std::uncaught_exceptions();
};

/// Pointer form: the guard does not own the object.
template <class CLOSABLE>
class Closeable::AutoClose<CLOSABLE*> : public Closeable::AutoClose<CLOSABLE>
{
public:
    explicit AutoClose(CLOSABLE* object)
        : mScopeLogger("kestrova.Closable.AutoClose.CLOSABLE"), mObject(object)
    {
        this->activated(object == nullptr);
    }
    ~AutoClose() noexcept(false) override { autoClose(); }

protected:
    void autoClose() override
    {
        if (this->mActive)
            detail::closeAtScopeExit(mScopeLogger, mObject, this->mUncaughtAtStart,
                                     "kestrova::Closeable::AutoClose<CLOSABLE*>::autoClose");
    }

private:
    Logger mScopeLogger;
    CLOSABLE* mObject;
};

/// Shared-pointer form: the guard keeps its share of the object alive.
template <class CLOSABLE>
class Closeable::AutoClose<Poco::SharedPtr<CLOSABLE>> : public Closeable::AutoClose<CLOSABLE>
{
public:
    explicit AutoClose(const Poco::SharedPtr<CLOSABLE>& object)
        : mScopeLogger("kestrova.Closable.AutoClose.CLOSABLE"), mObject(object)
    {
        this->activated(object.isNull());
    }
    ~AutoClose() noexcept(false) override { autoClose(); }

protected:
    void autoClose() override
    {
        if (this->mActive)
            detail::closeAtScopeExit(
                mScopeLogger, mObject, this->mUncaughtAtStart,
                "kestrova::Closeable::AutoClose<Poco::SharedPtr<CLOSABLE>>::autoClose");
    }

private:
    Logger mScopeLogger;
    Poco::SharedPtr<CLOSABLE> mObject;
};

template <class CLOSABLE>
using AutoClose = Closeable::AutoClose<CLOSABLE>;

} // namespace kestrova
