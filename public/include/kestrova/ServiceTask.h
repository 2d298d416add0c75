#pragma once

#include <kestrova/Logger.h>

#include <Poco/Task.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <string>

namespace kestrova {

/// A periodic POCO task: wait before, runService(), wait after, again and
/// again until it is cancelled. Waits go through Sleep() in steps of the
/// sleep step, so a cancel is noticed within one step; the action itself is
/// never interrupted. Reference counted; the task manager that runs it holds
/// it until it has finished. A finished task is never started again.
///
/// Cancellation is a flag of our own: POCO's run() marks the task running
/// when its thread starts and thereby overwrites a cancel that came earlier.
/// A cancel always wins here, whenever it comes.
class ServiceTask : public Poco::Task
{
public:
    /// InvalidParameterException "sleeptime must be greater than 0" when the
    /// step is under 1 ms: the waits count whole milliseconds, and a 0 ms
    /// step would never end a wait.
    ServiceTask(const std::string& name, const Poco::Timespan& waitBefore,
                const Poco::Timespan& waitAfter, const Poco::Timespan& sleepStep);
    ~ServiceTask() override;

    /// Asks the task to end; callable from any thread, before or after the
    /// task has started.
    void cancel() override;
    /// True once cancel() was called.
    bool cancelRequested() const;

    /// The loop; run by Poco::Task::run on a pool thread. Ends quietly on
    /// cancellation; any exception of the action other than
    /// CanceledException leaves it at once and reaches the task manager.
    void runTask() override;

protected:
    /// One round of the service's work. May throw CanceledException to end
    /// the task normally.
    virtual void runService() = 0;

    /// Waits the total in sleeps of the slice (the fewest slices that cover
    /// it). CanceledException "service task cancelled while waiting" when the
    /// task is cancelled before or between the sleeps or right after them;
    /// InvalidParameterException for a slice under 1 ms.
    void waitSliced(const Poco::Timespan& total, const Poco::Timespan& slice);
    /// waitSliced with the task's own sleep step.
    void wait(const Poco::Timespan& total);

private:
    [[noreturn]] void throwCancelled() const;

    Logger mLogger;
    Poco::Timespan mWaitBefore;
    Poco::Timespan mWaitAfter;
    Poco::Timespan mSleepStep;
    std::atomic<bool> mCancelRequested{false};
};

} // namespace kestrova
