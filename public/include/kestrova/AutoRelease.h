#pragma once

#include <kestrova/FunctionTracer.h>
#include <kestrova/Logger.h>
#include <kestrova/Releasable.h>
#include <kestrova/detail/ExceptionText.h>

#include <Poco/SharedPtr.h>

#include <exception>
#include <string>

namespace kestrova {

/// Releases its object at scope exit unless deactivated; used over a
/// Poco::SharedPtr to the releasable class, whose share it keeps. A null
/// pointer is accepted and then nothing happens. A failing release leaves the
/// destructor when no other exception is in flight; while one is, it is
/// logged and dropped. A local of the block it guards: not copied.
template <class POINTER>
class Releasable::AutoRelease
{
public:
    explicit AutoRelease(const POINTER& object) : mLogger("kestrova.Releasable"), mObject(object)
    {
        FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Releasable::AutoRelease::AutoRelease");
    }
    AutoRelease(const AutoRelease&) = delete;
    AutoRelease& operator=(const AutoRelease&) = delete;

    void deactivate()
    {
        FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Releasable::AutoRelease::deactivate");
        mActive = false;
    }

    ~AutoRelease() noexcept(false)
    {
        FunctionTracer tracer(FunctionTracer::InDestructor{}, mLogger, KS_HERE, "kestrova::Releasable::AutoRelease::~AutoRelease");
        if (!mActive || !mObject)
            return;
        try
        {
            mObject->release();
        }
        catch (...)
        {
            if (std::uncaught_exceptions() <= mUncaughtAtStart)
                throw;
            try
            {
                mLogger.log(KS_HERE, "AutoRelease release failed while unwinding: "
                                         + detail::currentExceptionText(), PRIO_ERROR);
            }
            catch (...)
            {
                // Nothing may leave a destructor during unwinding.
            }
        }
    }

private:
    Logger mLogger;
    POINTER mObject;
    bool mActive = true;
    int mUncaughtAtStart = std::uncaught_exceptions();
};

template <class POINTER>
using AutoRelease = Releasable::AutoRelease<POINTER>;

} // namespace kestrova
