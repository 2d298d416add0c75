#pragma once

#include <kestrova/Logger.h>

namespace kestrova {

/// Trace scope: logs "--> name" on entry and "<-- name" on every way out,
/// and indents the thread's lines in between by four blanks. The logger must
/// outlive the scope. Never throws from its destructor.
class FunctionTracer
{
public:
    FunctionTracer(const Logger& logger, const SourceLocation& where, const char* functionName,
                   int priority = PRIO_TRACE);
    ~FunctionTracer();
    FunctionTracer(const FunctionTracer&) = delete;
    FunctionTracer& operator=(const FunctionTracer&) = delete;

private:
    void enter();
    void leave();

    const Logger* mLogger;
    SourceLocation mWhere;
    const char* mFunctionName;
    int mPriority;
    bool mSetThreadFlag = false;
    bool mEntered = false;
};

} // namespace kestrova
