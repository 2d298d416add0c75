#pragma once

#include "StandbyDetectorImpl.h"
#include "TaskSequence.h"

#include <kestrova/ServiceTask.h>

#include <Poco/TaskManager.h>
#include <Poco/ThreadPool.h>

namespace kestrova {

/// Ticks once per period: waits the period in sleep steps, then records a
/// sleep when the tick is late, hands it over through the semaphore and
/// tells the observers on callback tasks of its own pool
/// ("StandbyDetectorCallbackThreadPool", 4 to 16 threads, built with the
/// task and ended with it).
class StandbyDetectorTask : public ServiceTask
{
public:
    /// Names are "StandbyDetectorTask_" and the process-wide number.
    static TaskSequence& sequence();

    StandbyDetectorTask(const std::string& name, const Poco::Timespan& sleepStep,
                        const Poco::SharedPtr<ConcurrentObject<StandbyDetector::Impl::DetectionData>>& data,
                        const Poco::SharedPtr<Poco::Semaphore>& semaphore,
                        const Poco::SharedPtr<ConcurrentObject<StandbyObserverList>>& observers);
    ~StandbyDetectorTask() override;

protected:
    void runService() override;

private:
    void notifyObservers();

    Logger mLogger;
    Poco::ThreadPool mCallbackPool;
    Poco::TaskManager mCallbackManager;
    Poco::SharedPtr<ConcurrentObject<StandbyDetector::Impl::DetectionData>> mDetectionData;
    Poco::SharedPtr<Poco::Semaphore> mSemaphore;
    Poco::SharedPtr<ConcurrentObject<StandbyObserverList>> mObservers;
};

/// Tells one observer about one detected sleep, then ends.
class StandbyDetectorCallbackTask : public Poco::Task
{
public:
    /// Names are "StandbyDetectorCallbackTask_" and the process-wide number.
    static TaskSequence& sequence();

    /// NullPointerException "observer is null" for a null observer.
    static Poco::AutoPtr<StandbyDetectorCallbackTask>
    create(const Poco::SharedPtr<StandbyDetector::Observer>& observer);

    StandbyDetectorCallbackTask(const std::string& name,
                                const Poco::SharedPtr<StandbyDetector::Observer>& observer);

    void runTask() override;

private:
    Logger mLogger;
    Poco::SharedPtr<StandbyDetector::Observer> mObserver;
};

} // namespace kestrova
