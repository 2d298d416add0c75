#include <kestrova/FilesystemWakeLock.h>

#include "FilesystemWakeLockServiceTask.h"

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/Logger.h>
#include <kestrova/ServiceTaskManager.h>

#include <Poco/Timespan.h>

namespace kestrova {

/// The lock's pool ("FilesystemWakeLockServiceThreadPool", 1 to 2 threads)
/// with its task manager, and what each new task is built from.
class FilesystemWakeLock::Impl : public Releasable
{
public:
    Impl(const std::string& path, const Poco::Timespan& period, const Poco::Timespan& sleepStep)
        : mLogger("kestrova.FilesystemWakeLock"),
          mService("FilesystemWakeLockServiceThreadPool", 1, 2),
          mPath(path),
          mPeriod(period),
          mSleepStep(sleepStep)
    {
        FunctionTracer tracer(mLogger, KS_HERE, "kestrova::FilesystemWakeLock::Impl::Impl");
    }

    ~Impl() override
    {
        FunctionTracer tracer(FunctionTracer::InDestructor{}, mLogger, KS_HERE, "kestrova::FilesystemWakeLock::Impl::~Impl");
        try
        {
            release();
        }
        catch (...)
        {
            // A destructor must not throw; the pool still waits for the task.
        }
    }

    void aquire()
    {
        FunctionTracer tracer(mLogger, KS_HERE, "kestrova::FilesystemWakeLock::Impl::aquire");
        mService.startIfIdle([this](Poco::TaskManager& manager) {
            Poco::AutoPtr<FilesystemWakeLockServiceTask> task =
                FilesystemWakeLockServiceTask::sequence().build<FilesystemWakeLockServiceTask>(
                    mPath, mPeriod, mSleepStep);
            manager.start(task.duplicate());
        });
    }

    void release() override
    {
        FunctionTracer tracer(mLogger, KS_HERE, "kestrova::FilesystemWakeLock::Impl::release");
        mService.stopAll();
    }

private:
    Logger mLogger;
    ServiceTaskManager mService;
    const std::string mPath;
    const Poco::Timespan mPeriod;
    const Poco::Timespan mSleepStep;
};

namespace {

FilesystemWakeLock::Impl& implOf(const std::unique_ptr<FilesystemWakeLock::Impl>& impl)
{
    // Thrown without a log line: without its implementation there is no logger.
    if (!impl)
        throw PrivateImplementationNotFoundException("internal implementation object is null");
    return *impl;
}

} // namespace

FilesystemWakeLock::FilesystemWakeLock(const std::string& path)
    : mImpl(new Impl(path, Poco::Timespan(PERIOD_MICROSECONDS), Poco::Timespan(SLEEP_STEP_MICROSECONDS)))
{
}

FilesystemWakeLock::~FilesystemWakeLock() = default;

void FilesystemWakeLock::aquire()
{
    implOf(mImpl).aquire();
}

void FilesystemWakeLock::release()
{
    implOf(mImpl).release();
}

} // namespace kestrova
