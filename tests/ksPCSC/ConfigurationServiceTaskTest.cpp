#include "ConfigurationServiceTask.h"
#include "Configurator.h"
#include "LoggingSettingsFixture.h"

#include <Foundation/LogManager.h>

#include <kestrova/HexBinary.h>
#include <kestrova/LogChannels.h>
#include <kestrova/Logger.h>
#include <kestrova/ServiceTaskManager.h>

#include <platform/testing/CountingGatedSleeper.h>
#include <platform/testing/EventLogRecorder.h>

#include "Foundation/ThreadGuards.h"
#include "support/LogCapture.h"

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace kestrova;
using kestrova::windows::pcsc::ConfigurationServiceTask;
using kestrova::windows::pcsc::Configurator;
using namespace logging_settings_testing;

namespace {

const char* const LEVEL_HINT =
    "loglevel can be 'NONE', 'FATAL', 'CRITICAL', 'ERROR', 'WARNING', 'NOTICE', 'INFORMATION', "
    "'DEBUG' or 'TRACE'";

std::string userName()
{
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : "";
}

} // namespace

// The driver's logging settings in a sandbox, configured at start-up with
// WARNING, no filter and a log file in a temporary directory.
class ConfigurationServiceTaskTest : public LoggingSettingsTest
{
protected:
    ConfigurationServiceTaskTest() { setLogging("WARNING", "", logPath("start.log")); }
};

TEST_F(ConfigurationServiceTaskTest, PassesEveryFiveSecondsApplyEachChangeOnce)
{
    Configurator::instance()->configureLogging();
    platform::testing::CountingGatedSleeper gate;
    ServiceTaskManager manager("ConfigurationServiceTaskTestPool", 1, 2);
    // Declared after the manager: a failed ASSERT opens the gate before the
    // manager's destructor waits for the task.
    testing_threads::AtExit openGate([&gate] { gate.open(); });
    Poco::AutoPtr<ConfigurationServiceTask> task(new ConfigurationServiceTask());
    EXPECT_EQ("config logger service task", task->name());
    ASSERT_TRUE(manager.startIfIdle([&](Poco::TaskManager& m) { m.start(task.duplicate()); }));

    // The first pass runs at once and finds nothing to change.
    ASSERT_TRUE(gate.waitForRequests(1));
    EXPECT_EQ(0u, logged("changed log level to 'WARNING'"));
    EXPECT_EQ(0u, logged("changing active log file to '" + logPath("start.log") + "'"));

    set("LogLevel", std::string("TRACE"));
    set("ForcedAtr", VALID_ATR);
    gate.release(5);
    ASSERT_TRUE(gate.waitForRequests(6));
    EXPECT_EQ(1u, logged("changed log level to 'TRACE'"));
    EXPECT_EQ(PRIO_TRACE, Logger::getLevel());
    EXPECT_TRUE(indentationOn());
    EXPECT_EQ(1u, logged("forcing atr to configured value '" + VALID_ATR + "'"));
    EXPECT_EQ(decodeHexBinary(VALID_ATR), Configurator::instance()->getForcedAtr());

    gate.release(5);
    ASSERT_TRUE(gate.waitForRequests(11));
    EXPECT_EQ(1u, logged("changed log level to 'TRACE'")) << "applied once only";
    EXPECT_EQ(1u, logged("forcing atr to configured value '" + VALID_ATR + "'"));

    set("ForcedAtr", std::string(""));
    gate.release(5);
    ASSERT_TRUE(gate.waitForRequests(16));
    EXPECT_EQ(1u, logged("switching back to original atr which is returned by the smart card"));
    EXPECT_TRUE(Configurator::instance()->getForcedAtr().empty());

    manager.stopAll([&] { gate.open(); });
    const std::vector<DWORD> sleeps = gate.requests();
    EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](DWORD ms) { return ms == 1000; }));
}

TEST_F(ConfigurationServiceTaskTest, TheFirstPassAppliesWhatStartUpCouldNotUse)
{
    // Start-up falls back for want of a LogFilter; DEBUG and the log file
    // were never applied, so they must be once the filter exists.
    setLogging("DEBUG", std::nullopt, logPath("driver.log"));
    Configurator::instance()->configureLogging();
    ASSERT_EQ(PRIO_WARNING, Logger::getLevel());
    Poco::AutoPtr<ConfigurationServiceTask> task(new ConfigurationServiceTask());

    set("LogFilter", std::string(""));
    task->runService();

    EXPECT_EQ(PRIO_DEBUG, Logger::getLevel());
    EXPECT_EQ(1u, logged("changed log level to 'DEBUG'"));
    EXPECT_EQ(1u, logged("activated this file ('" + logPath("driver.log") + "') as the current log file"));
    Logger("kestrova.pcsc.QZ").log(KS_HERE, "a debug line", PRIO_DEBUG);
    EXPECT_NE(std::string::npos, readFile(logPath("driver.log")).find(", a debug line, "));

    // From then on an unchanged registry changes nothing.
    mCapture.clear();
    task->runService();
    EXPECT_TRUE(mCapture.texts().empty());
}

TEST_F(ConfigurationServiceTaskTest, UntilALogFileWorksTheSystemLogKeepsTheLines)
{
    // Start-up falls back for a log file in a missing directory. The level
    // is applied at the next pass, but the lines must not go to that file.
    const std::string missing = logPath("missing/driver.log");
    setLogging("DEBUG", "", missing);
    Configurator::instance()->configureLogging();
    ASSERT_EQ(PRIO_WARNING, Logger::getLevel());
    Poco::AutoPtr<ConfigurationServiceTask> task(new ConfigurationServiceTask());
    const auto inEventLog = [this](const std::string& text) {
        const auto entries = mEventLog.entries();
        return std::any_of(entries.begin(), entries.end(),
                           [&](const auto& entry) { return entry.text.find(text) != std::string::npos; });
    };

    task->runService();
    EXPECT_EQ(PRIO_DEBUG, Logger::getLevel());
    EXPECT_TRUE(inEventLog("error on changing log file: 'File not found: " + missing + "'"));
    EXPECT_TRUE(inEventLog("current user is '" + userName() + "'"));
    Logger("kestrova.pcsc.QZ").log(KS_HERE, "a line before the file works", PRIO_WARNING);
    EXPECT_TRUE(inEventLog("a line before the file works"));

    // Once the directory exists, the file takes the lines.
    Poco::File(logPath("missing")).createDirectories();
    task->runService();
    EXPECT_EQ(1u, logged("activated this file ('" + missing + "') as the current log file"));
    Logger("kestrova.pcsc.QZ").log(KS_HERE, "a debug line", PRIO_DEBUG);
    EXPECT_NE(std::string::npos, readFile(missing).find(", a debug line, "));
}

TEST_F(ConfigurationServiceTaskTest, AfterAWorkingStartUpOnlyAForcedAtrIsAppliedAgain)
{
    mRegistry.setString(KEY, "ForcedAtr", VALID_ATR);
    Configurator::instance()->configure();
    ASSERT_EQ(1u, logged("forcing atr to configured value '" + VALID_ATR + "'"));
    Poco::AutoPtr<ConfigurationServiceTask> task(new ConfigurationServiceTask());

    task->runService();
    task->runService();

    EXPECT_EQ(2u, logged("forcing atr to configured value '" + VALID_ATR + "'"));
    for (const std::string& text : mCapture.texts())
        EXPECT_EQ(std::string::npos, text.find("changed")) << text;
}

TEST_F(ConfigurationServiceTaskTest, AFailingStepDoesNotStopTheOthersAndWarnsOncePerFailure)
{
    Configurator::instance()->configureLogging();
    Poco::AutoPtr<ConfigurationServiceTask> task(new ConfigurationServiceTask());
    const std::string filterError =
        "error on changing log filter. syntax is '[namespace1].[namespace].[loggername]:[loglevel];...'";
    const std::string notAFile = "kestrova::InvalidDeviceException: log file '" + mLogDir.path()
                                 + "' is not a file";

    set("LogFilter", std::nullopt);
    set("LogLevel", std::string("NOTICE"));
    set("LogFile", mLogDir.path());
    set("ForcedAtr", VALID_ATR);
    for (int pass = 0; pass < 3; ++pass)
        task->runService();

    EXPECT_EQ(1u, logged(filterError));
    EXPECT_EQ(1u, logged("syntax is '[namespace1].[namespace].[loggername]:[loglevel];...'"));
    EXPECT_EQ(1u, logged(LEVEL_HINT));
    EXPECT_EQ(1u, logged(notAFile));
    EXPECT_EQ(1u, logged("current user is '" + userName() + "'"));
    EXPECT_EQ(1u, logged("changed log level to 'NOTICE'")) << "the later steps still run";
    EXPECT_EQ(decodeHexBinary(VALID_ATR), Configurator::instance()->getForcedAtr());
    Logger("kestrova.pcsc.QZ").log(KS_HERE, "still the old file", PRIO_WARNING);
    EXPECT_NE(std::string::npos, readFile(logPath("start.log")).find(", still the old file, "));

    // Another bad log file is another failure; a filter that reappears
    // clears the old one, so that its loss is reported again.
    Poco::File(logPath("logs.d")).createDirectories();
    set("LogFile", logPath("logs.d"));
    set("LogFilter", std::string(""));
    task->runService();
    set("LogFilter", std::nullopt);
    task->runService();
    task->runService();
    EXPECT_EQ(1u, logged(notAFile));
    EXPECT_EQ(1u, logged("kestrova::InvalidDeviceException: log file '" + logPath("logs.d")
                         + "' is not a file"));
    EXPECT_EQ(2u, logged("current user is '" + userName() + "'"));
    EXPECT_EQ(2u, logged(filterError));

    set("LogFile", logPath("new.log"));
    task->runService();
    EXPECT_EQ(1u, logged("activated this file ('" + logPath("new.log") + "') as the current log file"));
    EXPECT_EQ(logPath("new.log"), Configurator::instance()->getConfiguration().logFile);
}

TEST_F(ConfigurationServiceTaskTest, ALogFileThatCannotBeUsedLeavesTheOldOneActive)
{
    Configurator::instance()->configureLogging();
    Poco::AutoPtr<ConfigurationServiceTask> task(new ConfigurationServiceTask());
    const std::string readOnly = logPath("read-only.log");
    Poco::FileOutputStream(readOnly).close();
    Poco::File(readOnly).setReadOnly(true);
    const std::string missing = logPath("missing/driver.log");

    const struct { const char* name; std::string path; std::string warning; } cases[] = {
        {"a directory", mLogDir.path(),
         "kestrova::InvalidDeviceException: log file '" + mLogDir.path() + "' is not a file"},
        {"read-only", readOnly,
         "kestrova::InvalidDeviceException: log file '" + readOnly + "' is not writeable"},
        {"in a missing directory", missing,
         "error on changing log file: 'File not found: " + missing + "'"},
        {"empty", "", "kestrova::InvalidDeviceException: log file '' is not a file"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mCapture.clear();
        set("LogFile", c.path);
        task->runService();

        const std::vector<std::string> texts = mCapture.texts();
        ASSERT_EQ(2u, texts.size());
        EXPECT_EQ(c.warning, texts[0]);
        EXPECT_EQ("current user is '" + userName() + "'", texts[1]);
        EXPECT_NE(std::string::npos, readFile(logPath("start.log")).find(c.warning))
            << "the warning goes to the old file";
        EXPECT_EQ(logPath("start.log"), Configurator::instance()->getConfiguration().logFile);
    }
    EXPECT_FALSE(Poco::File(logPath("missing")).exists());
}

TEST_F(ConfigurationServiceTaskTest, FilterAndLevelChangesAreLoggedOnTheConfigurationLogger)
{
    Configurator::instance()->configureLogging();
    Poco::AutoPtr<ConfigurationServiceTask> task(new ConfigurationServiceTask());

    set("LogFilter", std::string("kestrova.pcsc.QZ:TRACE;kestrova.Logger:DEBUG"));
    task->runService();
    EXPECT_EQ(1u, logged("changed specific log level of 'kestrova.pcsc.QZ' to '8'"));
    EXPECT_EQ(0u, logged("changed specific log level of 'kestrova.Logger' to '7'"));
    EXPECT_EQ(PRIO_DEBUG, Poco::Logger::get("kestrova.Logger").getLevel());

    // Naming the configuration logger below Information silences the task.
    set("LogFilter", std::string("kestrova.pcsc.QZ:debug;kestrova.Logger:WARNING"));
    task->runService();
    EXPECT_EQ(PRIO_DEBUG, Poco::Logger::get("kestrova.pcsc.QZ").getLevel());
    EXPECT_EQ(0u, logged("changed specific log level of 'kestrova.pcsc.QZ' to '7'"));
    EXPECT_EQ("kestrova.pcsc.QZ:debug;kestrova.Logger:WARNING",
              Configurator::instance()->getConfiguration().logFilter);

    // A level that is no level name counts as applied: one warning, level 0.
    set("LogFilter", std::string(""));
    set("LogLevel", std::string("verbose"));
    task->runService();
    task->runService();
    EXPECT_EQ(1u, logged("invalid log level 'verbose' (using 'none')"));
    EXPECT_EQ(1u, logged("changed log level to 'verbose'"));
    EXPECT_EQ(PRIO_NONE, Logger::getLevel());
    EXPECT_EQ(0u, logged("error on changing log level"));
}
