#include <kestrova/ServiceTask.h>

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

#include <platform/Win32Time.h>

namespace kestrova {

namespace {

const char* const SLEEP_STEP_INVALID = "sleeptime must be greater than 0";

} // namespace

ServiceTask::ServiceTask(const std::string& name, const Poco::Timespan& waitBefore,
                         const Poco::Timespan& waitAfter, const Poco::Timespan& sleepStep)
    : Poco::Task(name),
      mLogger("kestrova.ServiceTask"),
      mWaitBefore(waitBefore),
      mWaitAfter(waitAfter),
      mSleepStep(sleepStep)
{
    if (mSleepStep.totalMilliseconds() < 1)
        throwLogged<InvalidParameterException>(mLogger, KS_HERE, SLEEP_STEP_INVALID, PRIO_DEBUG,
                                               ClassName::QUALIFIED);
}

ServiceTask::~ServiceTask()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, mLogger, KS_HERE, "kestrova::ServiceTask::~ServiceTask");
}

void ServiceTask::cancel()
{
    // Our flag first: the loop reads only this one.
    mCancelRequested.store(true);
    Poco::Task::cancel();
}

bool ServiceTask::cancelRequested() const
{
    return mCancelRequested.load();
}

void ServiceTask::runTask()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::ServiceTask::runTask");
    try
    {
        while (!cancelRequested())
        {
            waitSliced(mWaitBefore, mSleepStep);
            runService();
            waitSliced(mWaitAfter, mSleepStep);
        }
    }
    catch (const CanceledException& e)
    {
        mLogger.log(KS_HERE, std::string("service task canceled: '") + e.what() + "'", PRIO_DEBUG);
    }
}

void ServiceTask::wait(const Poco::Timespan& total)
{
    waitSliced(total, mSleepStep);
}

void ServiceTask::waitSliced(const Poco::Timespan& total, const Poco::Timespan& slice)
{
    const Poco::Timespan::TimeDiff totalMs = total.totalMilliseconds();
    const Poco::Timespan::TimeDiff sliceMs = slice.totalMilliseconds();
    if (sliceMs < 1)
        throwLogged<InvalidParameterException>(mLogger, KS_HERE, SLEEP_STEP_INVALID, PRIO_DEBUG,
                                               ClassName::QUALIFIED);
    if (totalMs >= 1)
    {
        Poco::Timespan::TimeDiff slept = 0;
        do
        {
            if (cancelRequested())
                throwCancelled();
            Sleep(static_cast<DWORD>(sliceMs));
            slept += sliceMs;
        } while (slept < totalMs);
    }
    if (cancelRequested())
        throwCancelled();
}

void ServiceTask::throwCancelled() const
{
    throwLogged<CanceledException>(mLogger, KS_HERE, "service task cancelled while waiting",
                                   PRIO_TRACE, ClassName::QUALIFIED);
}

} // namespace kestrova
