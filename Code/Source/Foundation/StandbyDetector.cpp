#include <kestrova/StandbyDetector.h>

#include "StandbyDetectorImpl.h"
#include "StandbyDetectorTask.h"

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

#include <platform/Win32Time.h>

namespace kestrova {

namespace {

const char* const LOGGER_NAME = "kestrova.StandbyDetector";

} // namespace

// ---- front ---------------------------------------------------------------

StandbyDetector::StandbyDetector()
    : mImpl(new Impl(Poco::Timespan(PERIOD_MICROSECONDS), Poco::Timespan(SLEEP_STEP_MICROSECONDS)))
{
}

StandbyDetector::~StandbyDetector() = default;

namespace {

void requireImpl(const void* impl)
{
    // Thrown without a log line: without its implementation there is no logger.
    if (impl == nullptr)
        throw PrivateImplementationNotFoundException("internal implementation object is null");
}

} // namespace

void StandbyDetector::start()
{
    requireImpl(mImpl.get());
    mImpl->start();
}

void StandbyDetector::stop()
{
    requireImpl(mImpl.get());
    mImpl->stop();
}

bool StandbyDetector::standByDetected()
{
    requireImpl(mImpl.get());
    return mImpl->standByDetected();
}

// ---- implementation ------------------------------------------------------

StandbyDetector::Impl::Impl(const Poco::Timespan& period, const Poco::Timespan& sleepStep)
    : mLogger(LOGGER_NAME),
      mService("StandbyDetectorServiceThreadPool", 1, 2),
      mSleepStep(sleepStep),
      mObservers(new ConcurrentObject<StandbyObserverList>()),
      mDetectionData(new ConcurrentObject<DetectionData>(DetectionData(period))),
      mSemaphore(new Poco::Semaphore(0, 1))
{
}

StandbyDetector::Impl::~Impl()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, mLogger, KS_HERE, "kestrova::StandbyDetector::Impl::~Impl");
    try
    {
        stop();
    }
    catch (...)
    {
        // A destructor must not throw; the task manager's own destruction
        // still waits for the task.
    }
}

void StandbyDetector::Impl::start()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::StandbyDetector::Impl::start");
    mService.startIfIdle([this](Poco::TaskManager& manager) {
        Poco::AutoPtr<StandbyDetectorTask> task = StandbyDetectorTask::sequence().build<StandbyDetectorTask>(
            mSleepStep, mDetectionData, mSemaphore, mObservers);
        auto data = mDetectionData->exclusiveSession();
        data->value().reset();
        // A hand-over left from the previous run would end the next
        // caller's wait before the new task has ticked.
        mSemaphore->tryWait(0);
        mStopping.store(false);
        manager.start(task.duplicate());
    });
}

void StandbyDetector::Impl::stop()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::StandbyDetector::Impl::stop");
    mService.stopAll([this] { mStopping.store(true); });
}

bool StandbyDetector::Impl::standByDetected()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::StandbyDetector::Impl::standByDetected");
    if (!mService.hasTask())
        throwLogged<InvalidStateException>(mLogger, KS_HERE, "standby detection not started");

    bool overdue = false;
    Poco::Timespan period;
    {
        auto data = mDetectionData->sharedSession();
        overdue = data->value().check();
        period = data->value().getPeriod();
    }
    // The machine slept and the task, still inside its period's wait, has
    // not recorded it yet: wait for its tick rather than miss the sleep.
    if (overdue)
        waitForTick(period);

    const std::list<Poco::Timestamp> events = mDetectionData->exclusiveSession()->value().takeEvents();
    return !events.empty();
}

void StandbyDetector::Impl::waitForTick(const Poco::Timespan& period)
{
    // The task ticks at the latest one period after it resumed; a step more
    // covers its own last sleep step. The wait goes through Sleep() like
    // every other wait, and ends early when detection is stopped.
    const Poco::Timespan::TimeDiff limitMs =
        (period + Poco::Timespan(LATE_MARGIN_MICROSECONDS) + mSleepStep).totalMilliseconds();
    const Poco::Timespan::TimeDiff stepMs = mSleepStep.totalMilliseconds();
    for (Poco::Timespan::TimeDiff waitedMs = 0;; waitedMs += stepMs)
    {
        if (mSemaphore->tryWait(0))
            return;
        if (mStopping.load())
            return;
        // Recorded, and the task's next round has already taken its
        // unclaimed signal back.
        if (!mDetectionData->sharedSession()->value().isLate())
            return;
        if (waitedMs >= limitMs)
            return;
        Sleep(static_cast<DWORD>(stepMs));
    }
}

// ---- detection data ------------------------------------------------------

StandbyDetector::Impl::DetectionData::DetectionData(const Poco::Timespan& period)
    : mLogger(LOGGER_NAME), mPeriod(period), mLastTick(now())
{
    reset();
}

StandbyDetector::Impl::DetectionData::DetectionData(const DetectionData& other)
    : mLogger(other.mLogger), mPeriod(other.mPeriod), mLastTick(other.mLastTick), mEvents(other.mEvents)
{
}

Poco::Timestamp StandbyDetector::Impl::DetectionData::now()
{
    // The wall clock moves forward across a system sleep; a clock that
    // stops while the machine sleeps would never show one.
    return Poco::Timestamp(platform::wallClockMicroseconds());
}

void StandbyDetector::Impl::DetectionData::reset()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::StandbyDetector::Impl::DetectionData::reset");
    mLogger.log(KS_HERE, "resetting standby detection", PRIO_DEBUG);
    mLastTick = now();
    mEvents.clear();
}

void StandbyDetector::Impl::DetectionData::update()
{
    mLastTick = now();
}

bool StandbyDetector::Impl::DetectionData::isLate() const
{
    // A backward jump makes the difference negative: never a sleep. The
    // margin is a compile-time constant, in force also for a detector that
    // runs during another unit's static initialisation.
    return now() - mLastTick >= mPeriod.totalMicroseconds() + LATE_MARGIN_MICROSECONDS;
}

bool StandbyDetector::Impl::DetectionData::check() const
{
    const bool late = isLate();
    if (late)
        mLogger.log(KS_HERE, "standby detected based on timestamps", PRIO_DEBUG);
    return late;
}

void StandbyDetector::Impl::DetectionData::addEvent()
{
    mEvents.push_back(now());
}

std::list<Poco::Timestamp> StandbyDetector::Impl::DetectionData::takeEvents()
{
    std::list<Poco::Timestamp> taken;
    taken.swap(mEvents);
    if (mLogger.is(PRIO_DEBUG))
        mLogger.log(KS_HERE, std::to_string(taken.size()) + " standby events detected ", PRIO_DEBUG);
    return taken;
}

Poco::Timespan StandbyDetector::Impl::DetectionData::getPeriod() const
{
    return mPeriod;
}

} // namespace kestrova
