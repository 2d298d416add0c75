#include <kestrova/FunctionTracer.h>

#include "LogManager.h"

#include <string>

namespace kestrova {

void FunctionTracer::enterQuietly() noexcept
{
    try
    {
        enter();
    }
    catch (...)
    {
        // enter() has left the thread as it was; the scope stays closed.
    }
}

void FunctionTracer::leaveQuietly() noexcept
{
    try
    {
        leave();
    }
    catch (...)
    {
        // A failing log output must not end the process from a destructor,
        // nor replace an exception that is leaving the traced function.
    }
}

void FunctionTracer::enter()
{
    const bool traceEnabled = mLogger->is(PRIO_TRACE);
    const bool scopeEnabled = mLogger->is(mPriority);
    if (!traceEnabled && !scopeEnabled)
        return;
    const std::shared_ptr<Logger::Impl::Manager> manager = Logger::Impl::Manager::instance();
    if (!manager)
        return;
    if (traceEnabled && !manager->isThreadIndentationEnabled())
    {
        manager->setThreadIndentationEnabled(true);
        mSetThreadFlag = true;
    }
    if (scopeEnabled)
    {
        try
        {
            mLogger->log(mWhere, std::string("--> ") + mFunctionName, mPriority);
        }
        catch (...)
        {
            // The destructor will not run: leave the thread as it was.
            if (mSetThreadFlag)
                manager->setThreadIndentationEnabled(false);
            mSetThreadFlag = false;
            throw;
        }
        manager->increaseIndentation();
        mEntered = true;
    }
}

void FunctionTracer::leave()
{
    if (!mEntered && !mSetThreadFlag)
        return;
    const std::shared_ptr<Logger::Impl::Manager> manager = Logger::Impl::Manager::instance();
    if (!manager)
        return;
    if (mEntered)
        manager->decreaseIndentation();
    try
    {
        if (mLogger->is(mPriority))
            mLogger->log(mWhere, std::string("<-- ") + mFunctionName, mPriority);
    }
    catch (...)
    {
        if (mSetThreadFlag)
            manager->setThreadIndentationEnabled(false);
        throw;
    }
    if (mSetThreadFlag)
        manager->setThreadIndentationEnabled(false);
}

} // namespace kestrova
