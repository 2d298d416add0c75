#include <kestrova/FunctionTracer.h>

#include "LogManager.h"

#include <string>

namespace kestrova {

FunctionTracer::FunctionTracer(const Logger& logger, const SourceLocation& where,
                               const char* functionName, int priority)
    : mLogger(&logger), mWhere(where), mFunctionName(functionName), mPriority(priority)
{
    enter();
}

FunctionTracer::~FunctionTracer()
{
    try
    {
        leave();
    }
    catch (...)
    {
        // A failing log output must not end the process from a destructor.
    }
}

void FunctionTracer::enter()
{
    if (!mLogger->is(PRIO_TRACE) && !mLogger->is(mPriority))
        return;
    const std::shared_ptr<LogManager> manager = LogManager::instance();
    if (mLogger->is(PRIO_TRACE) && !manager->isThreadIndentationEnabled())
    {
        manager->setThreadIndentationEnabled(true);
        mSetThreadFlag = true;
    }
    if (mLogger->is(mPriority))
    {
        mLogger->log(mWhere, std::string("--> ") + mFunctionName, mPriority);
        manager->increaseIndentation();
        mEntered = true;
    }
}

void FunctionTracer::leave()
{
    if (!mEntered && !mSetThreadFlag)
        return;
    const std::shared_ptr<LogManager> manager = LogManager::instance();
    if (mEntered)
        manager->decreaseIndentation();
    if (mLogger->is(mPriority))
        mLogger->log(mWhere, std::string("<-- ") + mFunctionName, mPriority);
    if (mSetThreadFlag)
        manager->setThreadIndentationEnabled(false);
}

} // namespace kestrova
