#pragma once

#include <kestrova/Logger.h>

namespace kestrova {

/// Trace scope: logs "--> name" on entry and "<-- name" on every way out,
/// and indents the thread's lines in between by four blanks. The logger must
/// outlive the scope. Never throws from its destructor.
class FunctionTracer
{
public:
    /// Selects the constructor for destructors.
    struct InDestructor
    {
    };

    /// Logs the entry line; a failing output propagates as from Logger::log.
    FunctionTracer(const Logger& logger, const SourceLocation& where, const char* functionName,
                   int priority = PRIO_TRACE)
        : mLogger(&logger), mWhere(where), mFunctionName(functionName), mPriority(priority)
    {
        // Inline, so that a scope on a logger below its level costs two level reads.
        if (logger.is(PRIO_TRACE) || logger.is(priority))
            enter();
    }
    /// For a destructor's own scope: a failing entry line is dropped, since
    /// nothing may leave a destructor.
    FunctionTracer(InDestructor, const Logger& logger, const SourceLocation& where,
                   const char* functionName, int priority = PRIO_TRACE) noexcept
        : mLogger(&logger), mWhere(where), mFunctionName(functionName), mPriority(priority)
    {
        if (logger.is(PRIO_TRACE) || logger.is(priority))
            enterQuietly();
    }
    ~FunctionTracer()
    {
        if (mEntered || mSetThreadFlag)
            leaveQuietly();
    }
    FunctionTracer(const FunctionTracer&) = delete;
    FunctionTracer& operator=(const FunctionTracer&) = delete;

private:
    void enter();
    void leave();
    void enterQuietly() noexcept;
    void leaveQuietly() noexcept;

    const Logger* mLogger;
    SourceLocation mWhere;
    const char* mFunctionName;
    int mPriority;
    bool mSetThreadFlag = false;
    bool mEntered = false;
};

} // namespace kestrova
