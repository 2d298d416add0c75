#include "LoggingSettingsFixture.h"

#include <Foundation/LogManager.h>

#include <kestrova/HexBinary.h>
#include <kestrova/LogChannels.h>
#include <kestrova/Logger.h>

#include <platform/testing/EventLogRecorder.h>

#include "support/LogCapture.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace kestrova;
using kestrova::windows::pcsc::Configurator;
using namespace logging_settings_testing;

namespace {

int pocoLevel(const std::string& loggerName)
{
    return Poco::Logger::get(loggerName).getLevel();
}

std::string fileChannelPath()
{
    return Logger::Impl::Manager::instance()->fileChannelConfig().sharedSession()->value().getPath();
}

/// An event log that cannot be written.
class FailingEventLog : public platform::EventLogWriter
{
public:
    FailingEventLog() { platform::setEventLogWriter(this); }
    ~FailingEventLog() override { platform::setEventLogWriter(nullptr); }
    void write(const platform::EventLogEntry&) override
    {
        throw Poco::IOException("event log full");
    }
};

} // namespace

// The driver's logging settings in a sandbox, read by the process's
// configurator.
class ConfiguratorTest : public LoggingSettingsTest
{
protected:
    Configurator& mConfigurator = *Configurator::instance();
};

TEST(ConfiguratorParseLogFilterTest, BuildsTheLevelMapWithTheConfigurationLoggerAtInformation)
{
    using Levels = std::map<std::string, int>;
    const struct { const char* filter; Levels levels; } cases[] = {
        {"kestrova.pcsc.QZ:TRACE;kestrova.Smartcard.SdxFile:debug;;bad",
         {{"kestrova.pcsc.QZ", 8}, {"kestrova.Smartcard.SdxFile", 7}, {"kestrova.Logger", 6}}},
        {"", {{"kestrova.Logger", 6}}},
        {";;;", {{"kestrova.Logger", 6}}},
        {"no colon", {{"kestrova.Logger", 6}}},
        {":DEBUG", {{"kestrova.Logger", 6}}},
        {"a:", {{"kestrova.Logger", 6}}},
        {"a::DEBUG", {{"kestrova.Logger", 6}}},
        {"a:DEBUG:ignored", {{"a", 7}, {"kestrova.Logger", 6}}},
        {"a:DEBUG;a:TRACE", {{"a", 7}, {"kestrova.Logger", 6}}},
        {"kestrova.Logger:WARNING", {{"kestrova.Logger", 4}}},
        {"kestrova.Logger:none;kestrova.Logger:TRACE", {{"kestrova.Logger", 0}}},
        {"a:INFO", {{"a", 0}, {"kestrova.Logger", 6}}},
    };
    LogCapture capture(PRIO_INFORMATION);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(c.levels, Configurator::parseLogFilter(c.filter));
    }
    EXPECT_TRUE(capture.contains("invalid log level 'INFO' (using 'none')"));
}

TEST_F(ConfiguratorTest, AppliesLevelFilterAndFileAndLogsFromTheNewFileOn)
{
    setLogging("DEBUG", "kestrova.pcsc.QZ:TRACE", logPath("d.log"));
    mConfigurator.configureLogging();

    EXPECT_EQ(PRIO_DEBUG, Logger::getLevel());
    EXPECT_EQ(PRIO_DEBUG, pocoLevel("kestrova.Smartcard.SdxFile"));
    EXPECT_EQ(PRIO_TRACE, pocoLevel("kestrova.pcsc.QZ"));
    EXPECT_EQ(PRIO_INFORMATION, pocoLevel("kestrova.Logger"));
    EXPECT_FALSE(indentationOn());
    EXPECT_EQ(logPath("d.log"), fileChannelPath());
    EXPECT_EQ("daily", Logger::Impl::Manager::instance()->fileChannelConfig().sharedSession()->value().getRotation());
    EXPECT_TRUE(mConfigurator.isConfigured());

    // Lines before the outputs were set reach no output; "logging
    // configured" is the first line of the new file (after the file
    // output's own header comment).
    EXPECT_EQ(1u, logged("setting specific log level of 'kestrova.pcsc.QZ' to '8'"));
    EXPECT_EQ(0u, logged("setting specific log level of 'kestrova.Logger' to '6'"));
    EXPECT_EQ(1u, logged("log level set to 'DEBUG'"));
    std::vector<std::string> fileLines;
    std::istringstream file(readFile(logPath("d.log")));
    for (std::string line; std::getline(file, line);)
        if (line.rfind("#", 0) != 0)
            fileLines.push_back(line);
    ASSERT_EQ(1u, fileLines.size());
    EXPECT_NE(std::string::npos, fileLines[0].find(", kestrova.Logger "));
    EXPECT_NE(std::string::npos, fileLines[0].find(", Information, logging configured, "));
    EXPECT_TRUE(mEventLog.entries().empty()) << "below Warning the log file alone";

    const Configurator::Configuration applied = mConfigurator.getConfiguration();
    EXPECT_EQ("DEBUG", applied.logLevel);
    EXPECT_EQ("kestrova.pcsc.QZ:TRACE", applied.logFilter);
    EXPECT_EQ(logPath("d.log"), applied.logFile);
}

TEST_F(ConfiguratorTest, LevelChoosesIndentationAndWhetherTheEventLogIsWritten)
{
    const struct { const char* level; int parsed; bool indentation; bool eventLog; } cases[] = {
        {"TRACE", PRIO_TRACE, true, false},
        {"debug", PRIO_DEBUG, false, false},
        {"Notice", PRIO_NOTICE, false, false},
        {"WARNING", PRIO_WARNING, false, true},
        {"ERROR", PRIO_ERROR, false, true},
        {"NONE", PRIO_NONE, false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.level);
        const std::string file = logPath(std::string(c.level) + ".log");
        setLogging(c.level, "", file);
        Logger::setChannels(LogChannels::NONE);   // as at start-up
        const std::size_t entriesBefore = mEventLog.entries().size();
        mConfigurator.configureLogging();

        EXPECT_EQ(c.parsed, Logger::getLevel());
        EXPECT_EQ(c.indentation, indentationOn());
        EXPECT_EQ(entriesBefore, mEventLog.entries().size())
            << "\"logging configured\" is below Warning: never in the event log";
        Logger("kestrova.Logger").log(KS_HERE, "after configuration", PRIO_WARNING);
        EXPECT_NE(std::string::npos, readFile(file).find(", after configuration, "));
        EXPECT_EQ(c.eventLog ? 1u : 0u, mEventLog.entries().size() - entriesBefore);
    }
}

TEST_F(ConfiguratorTest, FallsBackToWarningOnTheEventLogAloneWhenASettingIsMissingOrUnusable)
{
    const struct
    {
        const char* name;
        std::optional<std::string> level, filter, file;
    } cases[] = {
        {"no LogLevel", std::nullopt, "", "fallback.log"},
        {"no LogFilter", "DEBUG", std::nullopt, "fallback.log"},
        {"no LogFile", "DEBUG", "", std::nullopt},
        {"log file in a missing directory", "DEBUG", "", "missing/fallback.log"},
        // Keeping the configuration logger quiet must not hide the file.
        {"missing directory, quiet configuration logger", "DEBUG", "kestrova.Logger:WARNING",
         "missing/fallback.log"},
        {"empty log file path", "DEBUG", "", ""},
        // The file system would take the path up to the NUL only.
        {"log file path with a NUL", "DEBUG", "", std::string("cut\0.log", 8)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Start from a working configuration, so that the fallback's changes show.
        setLogging("TRACE", "kestrova.pcsc.QZ:DEBUG", logPath("working.log"));
        mConfigurator.configureLogging();
        ASSERT_TRUE(mConfigurator.getConfiguration().logLevel.has_value());
        const std::size_t entriesBefore = mEventLog.entries().size();

        setLogging(c.level, c.filter,
                   c.file ? std::optional<std::string>(c.file->empty() ? "" : logPath(*c.file)) : std::nullopt);
        mConfigurator.configureLogging();

        EXPECT_EQ(PRIO_WARNING, Logger::getLevel());
        EXPECT_EQ(PRIO_INFORMATION, pocoLevel("kestrova.Logger"));
        EXPECT_TRUE(mCapture.contains(", Information, logging configured, "));
        EXPECT_EQ(entriesBefore, mEventLog.entries().size())
            << "\"logging configured\" is below Warning: never in the event log";

        Logger("kestrova.Logger").log(KS_HERE, "after the fallback", PRIO_WARNING);
        const auto entries = mEventLog.entries();
        ASSERT_EQ(entriesBefore + 1, entries.size());
        EXPECT_EQ("kestrova.Logger", entries.back().source);
        EXPECT_NE(std::string::npos, entries.back().text.find(", Warning    , after the fallback, "));
        EXPECT_EQ(std::string::npos, readFile(logPath("working.log")).find("after the fallback"));
        EXPECT_FALSE(Poco::File(logPath("fallback.log")).exists());
        EXPECT_FALSE(Poco::File(logPath("missing")).exists());
        EXPECT_FALSE(Poco::File(logPath("cut")).exists());

        const Configurator::Configuration applied = mConfigurator.getConfiguration();
        EXPECT_FALSE(applied.logLevel || applied.logFilter || applied.logFile)
            << "nothing of the registry counts as applied";
        EXPECT_TRUE(applied.configured);
    }
}

TEST_F(ConfiguratorTest, AnEventLogThatCannotBeWrittenDoesNotFailTheFallback)
{
    // The fallback's one line is below Warning and never reaches the
    // event log, so the event log cannot make the fallback fail.
    FailingEventLog failing;
    setLogging("DEBUG", std::nullopt, logPath("d.log"));
    EXPECT_NO_THROW(mConfigurator.configureLogging());
    EXPECT_EQ(PRIO_WARNING, Logger::getLevel());
    EXPECT_TRUE(mConfigurator.isConfigured());
    EXPECT_NO_THROW(Logger("kestrova.Logger").log(KS_HERE, "nowhere", PRIO_INFORMATION));
}

TEST_F(ConfiguratorTest, AnInvalidLevelNameIsNoneButNoFallback)
{
    setLogging("verbose", "", logPath("d.log"));
    mConfigurator.configureLogging();

    EXPECT_TRUE(mCapture.contains("invalid log level 'verbose' (using 'none')"));
    EXPECT_EQ(PRIO_NONE, Logger::getLevel());
    EXPECT_EQ(PRIO_INFORMATION, pocoLevel("kestrova.Logger"));
    EXPECT_NE(std::string::npos, readFile(logPath("d.log")).find(", logging configured, "));
    EXPECT_FALSE(inEventLog(", logging configured, ")) << "below Warning";
    EXPECT_EQ("verbose", mConfigurator.getConfiguration().logLevel);
}

TEST_F(ConfiguratorTest, ShowsControlCharactersOfTheSettingsEscaped)
{
    setLogging(std::string("DEBUG\x1b[0m\0", 10), "kestrova.\nQZ:TRACE", logPath("d.log"));
    mConfigurator.configureLogging();

    EXPECT_EQ(1u, logged("invalid log level 'DEBUG\\x1b[0m\\x00' (using 'none')"));
    EXPECT_EQ(1u, logged("setting specific log level of 'kestrova.\\x0aQZ' to '8'"));
    EXPECT_EQ(1u, logged("log level set to 'DEBUG\\x1b[0m\\x00'"));
    for (const std::string& line : mCapture.lines())
        EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) { return c >= 0 && c < 0x20; }))
            << line;
}

TEST_F(ConfiguratorTest, StoresOnlyAForcedAtrThatIsAValidAnswerToReset)
{
    const struct
    {
        const char* name;
        std::optional<std::string> value;
        std::optional<std::string> stored;   // nullopt: left as it was
    } cases[] = {
        {"valid answer to reset", VALID_ATR, VALID_ATR},
        {"lower case with blanks", "3b da 18 ff 81 b1 fe 75 1f 03 00 31 c5 73 c0 01 40 00 90 00 0c",
         "3b da 18 ff 81 b1 fe 75 1f 03 00 31 c5 73 c0 01 40 00 90 00 0c"},
        {"not hexadecimal", "3BDA18FF81B1FE751F030031C573C00140009000ZZ", std::nullopt},
        {"odd number of digits", "3BDA1", std::nullopt},
        {"no answer to reset", "0011", std::nullopt},
        {"missing", std::nullopt, std::nullopt},
        {"empty: the card's own", "", ""},
    };
    LogCapture capture(PRIO_INFORMATION);
    const std::string previous = "3B00";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        capture.clear();
        mConfigurator.setForcedAtr(previous);
        if (c.value)
            mRegistry.setString(KEY, "ForcedAtr", *c.value);
        else
            mRegistry.removeValue(KEY, "ForcedAtr");

        EXPECT_NO_THROW(mConfigurator.configureForcedAtr());

        const std::string stored = c.stored.value_or(previous);
        EXPECT_EQ(stored, mConfigurator.getConfiguration().forcedAtr);
        EXPECT_EQ(decodeHexBinary(stored), mConfigurator.getForcedAtr());
        EXPECT_EQ(c.stored.has_value(),
                  capture.contains("forcing atr to configured value '" + c.stored.value_or("") + "'"));
    }
}
