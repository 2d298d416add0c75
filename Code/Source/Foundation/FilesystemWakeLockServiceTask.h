#pragma once

#include "TaskSequence.h"

#include <kestrova/Logger.h>
#include <kestrova/ServiceTask.h>

#include <string>

namespace kestrova {

/// One touch of the wake-lock file at once, then one every period: create
/// the file unless it exists, remove it. A failed file operation throws
/// IOException out of the round and so ends the task.
class FilesystemWakeLockServiceTask : public ServiceTask
{
public:
    /// Names are "FilesystemWakeLockServiceTask_" and the process-wide number.
    static TaskSequence& sequence();

    FilesystemWakeLockServiceTask(const std::string& name, const std::string& path,
                                  const Poco::Timespan& period, const Poco::Timespan& sleepStep);

protected:
    void runService() override;

private:
    Logger mLogger;
    std::string mPath;
};

} // namespace kestrova
