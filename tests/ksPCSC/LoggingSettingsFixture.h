#pragma once

// The driver's registry key in a sandbox, log files in a temporary
// directory, the event log and every logged line caught in memory, for the
// tests of the logging settings read at start-up and while the driver runs.

#include "ConfiguratorGuard.h"

#include <Configurator.h>

#include <Foundation/LogManager.h>

#include <kestrova/LogChannels.h>
#include <kestrova/Logger.h>

#include <platform/testing/EventLogRecorder.h>
#include <platform/testing/RegistrySandbox.h>
#include <platform/testing/TemporaryDirectory.h>

#include "support/LogCapture.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace logging_settings_testing {

inline const std::string KEY = kestrova::windows::pcsc::Configurator::REGISTRY_KEY;
// A T=1 card's answer to reset.
inline const std::string VALID_ATR = "3BDA18FF81B1FE751F030031C573C001400090000C";

/// The file's content; empty when there is no such file.
inline std::string readFile(const std::string& path)
{
    std::string text;
    if (Poco::File(path).exists())
    {
        Poco::FileInputStream in(path);
        Poco::StreamCopier::copyToString(in, text);
    }
    return text;
}

inline bool indentationOn()
{
    return kestrova::Logger::Impl::Manager::instance()->logConfig().sharedSession()->value().indentation;
}

/// The logging set-up (levels, outputs, indentation, ...) and the
/// configurator's record are put back as the test found them at the end;
/// the outputs go before the log directory does.
class LoggingSettingsTest : public ::testing::Test
{
protected:
    ~LoggingSettingsTest() override { kestrova::Logger::setChannels(kestrova::LogChannels::NONE); }

    std::string logPath(const std::string& name) const { return Poco::Path(mLogDir.path(), name).toString(); }

    /// The three logging values of the driver's key; nullopt removes one.
    void setLogging(const std::optional<std::string>& level, const std::optional<std::string>& filter,
                    const std::optional<std::string>& file)
    {
        set("LogLevel", level);
        set("LogFilter", filter);
        set("LogFile", file);
    }
    void set(const std::string& name, const std::optional<std::string>& value)
    {
        if (value)
            mRegistry.setString(KEY, name, *value);
        else
            mRegistry.removeValue(KEY, name);
    }

    /// True when an event-log entry contains the text.
    bool inEventLog(const std::string& text) const
    {
        const auto entries = mEventLog.entries();
        return std::any_of(entries.begin(), entries.end(),
                           [&](const auto& entry) { return entry.text.find(text) != std::string::npos; });
    }

    /// How many captured lines have exactly this text.
    std::size_t logged(const std::string& text) const
    {
        const std::vector<std::string> texts = mCapture.texts();
        return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
    }

    ConfiguratorGuard mConfiguratorState;
    platform::testing::RegistrySandbox mRegistry;
    platform::testing::EventLogRecorder mEventLog;
    LogCapture mCapture;
    platform::testing::TemporaryDirectory mLogDir;
};

} // namespace logging_settings_testing
