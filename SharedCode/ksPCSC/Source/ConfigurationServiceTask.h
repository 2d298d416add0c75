#pragma once

#include <kestrova/Logger.h>
#include <kestrova/ServiceTask.h>

#include <optional>
#include <string>

namespace platform {
class RegistryConfiguration;
}

namespace kestrova::windows::pcsc {

/// Applies changed registry settings while the driver runs: each pass reads
/// ForcedAtr, LogFilter, LogLevel and LogFile and applies every one that
/// differs from what was last applied, each step on its own (a failing step
/// is retried next pass and does not stop the others). A pass right away,
/// then one every 5 s, waiting in 1 s steps. A failure is reported once, and
/// again only after it changed or cleared; a value that cannot be read adds
/// the reason to its step's warnings. Values are shown in log lines with
/// their control characters escaped. Runs on one pool thread; the state it
/// changes is guarded where it lives. Nothing leaves a pass.
class ConfigurationServiceTask : public ServiceTask
{
public:
    static constexpr const char* TASK_NAME = "config logger service task";

    /// Starts from the logging texts that start-up applied (see
    /// Configurator::Configuration); a text that was not applied is applied
    /// by the first pass whatever it is.
    ConfigurationServiceTask();
    ~ConfigurationServiceTask() override;

    /// One pass. Never throws.
    void runService() override;

    /// The user the calling thread runs as; empty when it cannot be told.
    static std::string getCurrentUserName();

private:
    void applyForcedAtr(const platform::RegistryConfiguration& registry);
    void applyLogFilter(const platform::RegistryConfiguration& registry);
    void applyLogLevel(const platform::RegistryConfiguration& registry);
    void applyLogFile(const platform::RegistryConfiguration& registry);

    /// True when the failure of a step (its value and what went wrong)
    /// differs from the one the step reported last; then it becomes the last.
    static bool isNewFailure(std::optional<std::string>& lastFailure, const std::string& value,
                             const std::string& failure);

    Logger mLogger;
    std::string mLastForcedAtr;
    std::optional<std::string> mLastLogLevel;
    std::optional<std::string> mLastLogFile;
    std::optional<std::string> mLastLogFilter;
    // The failure each step reported last; unset while it works.
    std::optional<std::string> mLogFilterFailure;
    std::optional<std::string> mLogLevelFailure;
    std::optional<std::string> mLogFileFailure;
};

} // namespace kestrova::windows::pcsc
