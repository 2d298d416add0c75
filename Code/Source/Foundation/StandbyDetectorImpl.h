#pragma once

#include <kestrova/ConcurrentObject.h>
#include <kestrova/Logger.h>
#include <kestrova/ServiceTaskManager.h>
#include <kestrova/StandbyDetector.h>

#include <Poco/Semaphore.h>
#include <Poco/SharedPtr.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <list>

namespace kestrova {

using StandbyObserverList = std::list<Poco::SharedPtr<StandbyDetector::Observer>>;

/// The detector's state: its service pool and task manager, and the state
/// it shares with its detector task (observers, detection data, the
/// hand-over semaphore), each behind a guard of its own.
class StandbyDetector::Impl
{
public:
    class DetectionData;

    Impl(const Poco::Timespan& period, const Poco::Timespan& sleepStep);
    virtual ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void start();
    void stop();
    bool standByDetected();

private:
    /// Returns once the task has recorded the overdue tick, detection is
    /// being stopped, or the bound has passed.
    void waitForTick(const Poco::Timespan& period);

    Logger mLogger;
    ServiceTaskManager mService;
    Poco::Timespan mSleepStep;
    Poco::SharedPtr<ConcurrentObject<StandbyObserverList>> mObservers;
    Poco::SharedPtr<ConcurrentObject<DetectionData>> mDetectionData;
    /// Count 0 or 1: the task's signal that it has recorded a sleep.
    Poco::SharedPtr<Poco::Semaphore> mSemaphore;
    std::atomic<bool> mStopping{false};
};

/// When the detector last ticked and the sleeps recorded since the last
/// question. Reached only through a session of its guard.
class StandbyDetector::Impl::DetectionData
{
public:
    explicit DetectionData(const Poco::Timespan& period);
    DetectionData(const DetectionData& other);

    /// Last tick = now; recorded sleeps forgotten.
    void reset();
    /// Last tick = now.
    void update();
    /// True when the last tick is a period plus the margin or more ago;
    /// logs at Debug when it is.
    bool check() const;
    /// check() without the log line.
    bool isLate() const;
    void addEvent();
    /// The recorded sleeps, which are then forgotten.
    std::list<Poco::Timestamp> takeEvents();
    Poco::Timespan getPeriod() const;

private:
    static Poco::Timestamp now();

    Logger mLogger;
    Poco::Timespan mPeriod;
    Poco::Timestamp mLastTick;
    std::list<Poco::Timestamp> mEvents;
};

} // namespace kestrova
