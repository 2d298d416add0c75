#include "StandbyDetectorTask.h"

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

#include <Poco/NumberFormatter.h>

#include <cstdint>

namespace kestrova {

namespace {

const char* const LOGGER_NAME = "kestrova.StandbyDetector";

// Signals that a sleep was recorded. Called only under the exclusive
// session on the detection data, the one place that signals, so the count
// is read and raised without a race; a POCO semaphore throws when it is
// signalled at its maximum.
void signalRecorded(Poco::Semaphore& semaphore)
{
    semaphore.tryWait(0);
    semaphore.set();
}

} // namespace

TaskSequence& StandbyDetectorTask::sequence()
{
    static TaskSequence sequence("StandbyDetectorTask_");
    return sequence;
}

StandbyDetectorTask::StandbyDetectorTask(
    const std::string& name, const Poco::Timespan& sleepStep,
    const Poco::SharedPtr<ConcurrentObject<StandbyDetector::Impl::DetectionData>>& data,
    const Poco::SharedPtr<Poco::Semaphore>& semaphore,
    const Poco::SharedPtr<ConcurrentObject<StandbyObserverList>>& observers)
    : ServiceTask(name, Poco::Timespan(0), Poco::Timespan(0), sleepStep),
      mLogger(LOGGER_NAME),
      mCallbackPool("StandbyDetectorCallbackThreadPool", 4, 16, 60),
      mCallbackManager(mCallbackPool),
      mDetectionData(data),
      mSemaphore(semaphore),
      mObservers(observers)
{
}

StandbyDetectorTask::~StandbyDetectorTask()
{
    // Callbacks that are still running finish before their pool goes.
    mCallbackManager.joinAll();
}

void StandbyDetectorTask::runService()
{
    // A signal that no caller took is stale by now.
    mSemaphore->tryWait(0);

    // The session ends with this statement, before the wait.
    const Poco::Timespan period = mDetectionData->sharedSession()->value().getPeriod();
    wait(period);

    bool recorded = false;
    {
        auto session = mDetectionData->exclusiveSession();
        StandbyDetector::Impl::DetectionData& data = session->value();
        if (data.check())
        {
            data.addEvent();
            signalRecorded(*mSemaphore);
            recorded = true;
        }
        data.update();
    }
    if (recorded)
        notifyObservers();
}

void StandbyDetectorTask::notifyObservers()
{
    auto session = mObservers->sharedSession();
    for (const auto& observer : session->value())
    {
        if (mLogger.is(PRIO_DEBUG))
            mLogger.log(KS_HERE,
                        "calling standby observer ("
                            + Poco::NumberFormatter::formatHex(reinterpret_cast<std::uintptr_t>(observer.get()))
                            + ")",
                        PRIO_DEBUG);
        mCallbackManager.start(StandbyDetectorCallbackTask::create(observer).duplicate());
    }
}

TaskSequence& StandbyDetectorCallbackTask::sequence()
{
    static TaskSequence sequence("StandbyDetectorCallbackTask_");
    return sequence;
}

Poco::AutoPtr<StandbyDetectorCallbackTask>
StandbyDetectorCallbackTask::create(const Poco::SharedPtr<StandbyDetector::Observer>& observer)
{
    Logger logger(LOGGER_NAME);
    FunctionTracer tracer(logger, KS_HERE, "kestrova::StandbyDetectorCallbackTask::create");
    if (observer.isNull())
        throwLogged<NullPointerException>(logger, KS_HERE, "observer is null", PRIO_DEBUG,
                                          ClassName::QUALIFIED);
    Poco::AutoPtr<StandbyDetectorCallbackTask> task =
        sequence().build<StandbyDetectorCallbackTask>(observer);
    logger.traceReturn(KS_HERE, "StandbyDetectorCallbackTask", "task", task->name());
    return task;
}

StandbyDetectorCallbackTask::StandbyDetectorCallbackTask(
    const std::string& name, const Poco::SharedPtr<StandbyDetector::Observer>& observer)
    : Poco::Task(name), mLogger(LOGGER_NAME), mObserver(observer)
{
}

void StandbyDetectorCallbackTask::runTask()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::StandbyDetectorCallbackTask::runTask");
    mObserver->onStandby();
}

} // namespace kestrova
