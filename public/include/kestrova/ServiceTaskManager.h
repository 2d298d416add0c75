#pragma once

#include <kestrova/ConcurrentObject.h>

#include <Poco/TaskManager.h>
#include <Poco/ThreadPool.h>

#include <functional>
#include <string>

namespace kestrova {

/// A named POCO thread pool (idle time 60 s; its minimum threads start
/// when it is built) with one task manager on it, for a component that runs
/// one service task at a time. The task manager is reached only under a
/// session of its guard, so a start and a stop never interleave. Destroying
/// it stops the task and then ends the pool's threads.
class ServiceTaskManager
{
public:
    static constexpr int IDLE_TIME_SECONDS = 60;

    ServiceTaskManager(const std::string& poolName, int minThreads, int maxThreads);
    ~ServiceTaskManager();
    ServiceTaskManager(const ServiceTaskManager&) = delete;
    ServiceTaskManager& operator=(const ServiceTaskManager&) = delete;

    /// When the task manager holds no task: lets the pool collect its idle
    /// threads, grows it by its capacity when no thread is available, then
    /// calls startTask, which builds the task and hands it to the manager's
    /// start(). All under the exclusive session. Returns false, and calls
    /// nothing, when a task is held already.
    bool startIfIdle(const std::function<void(Poco::TaskManager&)>& startTask);

    /// Cancels every task, calls afterCancel (if given), then waits without
    /// limit until every task has finished. All under the exclusive session.
    void stopAll(const std::function<void()>& afterCancel = {});

    /// True while the task manager holds a task (a task leaves it when it
    /// has finished, also after a failure).
    bool hasTask() const;

private:
    Poco::ThreadPool mPool;
    ConcurrentObject<Poco::TaskManager> mTaskManager;
};

} // namespace kestrova
