#include "ConfigurationServiceTask.h"
#include "Configurator.h"
#include "LoggingSettingsFixture.h"

#include <Foundation/LogManager.h>

#include <kestrova/HexBinary.h>
#include <kestrova/LogChannels.h>
#include <kestrova/Logger.h>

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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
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
    // The task runs on a thread of the test with a gate of its own: a
    // process-wide gate would also count and hold the sleeps of the internal
    // reader's standby detector that an earlier test left running.
    platform::testing::CountingGatedSleeper gate(platform::testing::GatedSleeper::THREAD_SLEEPER);
    Poco::AutoPtr<ConfigurationServiceTask> task(new ConfigurationServiceTask());
    EXPECT_EQ("config logger service task", task->name());
    std::thread runner([&gate, &task] {
        platform::setThreadSleeper(&gate);
        task->run();
        platform::setThreadSleeper(nullptr);
    });
    // Cancels the task and waits for its end; also after a failed ASSERT.
    const auto stopTask = [&] {
        task->cancel();
        gate.open();
        if (runner.joinable())
            runner.join();
    };
    testing_threads::AtExit atExit(stopTask);

    // The first pass runs at once and finds nothing to change.
    ASSERT_TRUE(gate.waitForRequests(1));
    EXPECT_EQ(0u, logged("changed log level to 'WARNING'"));
    EXPECT_EQ(0u, logged("changing active log file to '" + logPath("start.log") + "'"));

    set("LogLevel", std::string("TRACE"));
    set("ForcedAtr", VALID_ATR);
    // Exactly five 1-s sleeps lie between two passes: after four the next
    // pass has not run yet, the fifth lets it run.
    gate.release(4);
    ASSERT_TRUE(gate.waitForRequests(5));
    EXPECT_EQ(0u, logged("changed log level to 'TRACE'")) << "a pass after four sleeps";
    EXPECT_EQ(PRIO_WARNING, Logger::getLevel());
    gate.release(1);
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

    stopTask();
    EXPECT_EQ(Poco::Task::TASK_FINISHED, task->state());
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

TEST_F(ConfigurationServiceTaskTest, UntilALogFileWorksLinesBelowWarningGoNowhere)
{
    // Start-up falls back for a log file in a missing directory. The level
    // is applied at the next pass, for the file once it works; the event
    // log keeps taking Warning and more severe lines only.
    const std::string missing = logPath("missing/driver.log");
    setLogging("DEBUG", "", missing);
    Configurator::instance()->configureLogging();
    ASSERT_EQ(PRIO_WARNING, Logger::getLevel());
    Poco::AutoPtr<ConfigurationServiceTask> task(new ConfigurationServiceTask());

    task->runService();
    EXPECT_EQ(PRIO_DEBUG, Logger::getLevel());
    EXPECT_EQ(1u, logged("changed log level to 'DEBUG'"));
    EXPECT_TRUE(inEventLog("error on changing log file: 'File not found: " + missing + "'"));
    Logger("kestrova.pcsc.QZ").log(KS_HERE, "a debug line before the file works", PRIO_DEBUG);
    Logger("kestrova.pcsc.QZ").log(KS_HERE, "a warning before the file works", PRIO_WARNING);
    EXPECT_FALSE(inEventLog("a debug line before the file works"));
    EXPECT_TRUE(inEventLog("a warning before the file works"));
    for (const auto& entry : mEventLog.entries())
        EXPECT_LE(entry.priority, Poco::Message::PRIO_WARNING) << entry.text;

    // Once the directory exists, the file takes the lines at the level set.
    Poco::File(logPath("missing")).createDirectories();
    task->runService();
    EXPECT_EQ(1u, logged("activated this file ('" + missing + "') as the current log file"));
    Logger("kestrova.pcsc.QZ").log(KS_HERE, "a debug line", PRIO_DEBUG);
    const std::string text = readFile(missing);
    EXPECT_NE(std::string::npos, text.find(", a debug line, "));
    EXPECT_EQ(std::string::npos, text.find("before the file works"));
    EXPECT_FALSE(inEventLog("a debug line"));
}

TEST_F(ConfigurationServiceTaskTest, ALevelChangedAtRunTimeChoosesWhetherTheEventLogIsWritten)
{
    Configurator::instance()->configureLogging();
    Poco::AutoPtr<ConfigurationServiceTask> task(new ConfigurationServiceTask());
    // From the file alone at DEBUG, so that each change has to add or drop
    // the event log.
    set("LogLevel", std::string("DEBUG"));
    task->runService();

    const struct { const char* level; bool eventLog; } cases[] = {
        {"WARNING", true}, {"NOTICE", false}, {"ERROR", true}, {"TRACE", false}, {"NONE", true},
        {"INFORMATION", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.level);
        set("LogLevel", std::string(c.level));
        task->runService();
        ASSERT_EQ(1u, logged(std::string("changed log level to '") + c.level + "'"));
        const std::size_t entriesBefore = mEventLog.entries().size();
        // The configuration logger stays at Information whatever the level.
        const std::string line = std::string("a warning at ") + c.level;
        Logger(Configurator::LOGGER_NAME).log(KS_HERE, line, PRIO_WARNING);

        EXPECT_NE(std::string::npos, readFile(logPath("start.log")).find(", " + line + ", "));
        EXPECT_EQ(c.eventLog ? 1u : 0u, mEventLog.entries().size() - entriesBefore);
        EXPECT_EQ(c.eventLog, inEventLog(", " + line + ", "));
    }
    EXPECT_FALSE(inEventLog("changed log level to")) << "below Warning";
}

TEST_F(ConfigurationServiceTaskTest, AForcedAtrThatIsNoAnswerToResetIsNotStored)
{
    Configurator::instance()->configure();
    Poco::AutoPtr<ConfigurationServiceTask> task(new ConfigurationServiceTask());
    const struct { const char* name; std::string before, value; } cases[] = {
        {"hexadecimal, no answer to reset, the card's own in use", "", "0011"},
        {"not hexadecimal, the card's own in use", "", "3BZZ"},
        {"odd number of digits, the card's own in use", "", "3B0"},
        {"hexadecimal, no answer to reset, a forced one in use", VALID_ATR, "0011"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        set("ForcedAtr", c.before);
        task->runService();
        ASSERT_EQ(decodeHexBinary(c.before), Configurator::instance()->getForcedAtr());
        mCapture.clear();

        set("ForcedAtr", c.value);
        task->runService();
        task->runService();

        EXPECT_EQ(decodeHexBinary(c.before), Configurator::instance()->getForcedAtr());
        EXPECT_EQ(c.before, Configurator::instance()->getConfiguration().forcedAtr);
        EXPECT_TRUE(mCapture.texts().empty()) << "ignored without a word";
    }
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
        // The file system would take the path up to the NUL only, relative
        // to the working directory.
        {"holding a NUL", std::string("cut") + '\0' + ".log",
         "error on changing log file: 'Bad path syntax: cut\\x00.log'"},
        {"holding a NUL after a directory", logPath("cut") + '\0' + ".log",
         "error on changing log file: 'Bad path syntax: " + logPath("cut") + "\\x00.log'"},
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
    EXPECT_FALSE(Poco::File(logPath("cut")).exists());
    EXPECT_FALSE(Poco::File("cut").exists());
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

TEST_F(ConfigurationServiceTaskTest, AValueThatCannotBeReadAddsTheReasonToItsWarnings)
{
    Configurator::instance()->configureLogging();
    Poco::AutoPtr<ConfigurationServiceTask> task(new ConfigurationServiceTask());
    const std::string key = mRegistry.keyDirectory(KEY);
    // Things that stand where a value belongs and cannot be read as one.
    set("LogFilter", std::nullopt);
    set("LogLevel", std::nullopt);
    set("LogFile", std::nullopt);
    ASSERT_EQ(0, ::mkfifo((key + "/LogFilter").c_str(), 0644));
    Poco::File(key + "/LogLevel").createDirectory();
    std::filesystem::create_symlink("/dev/zero", key + "/LogFile");
    mCapture.clear();

    task->runService();
    task->runService();

    EXPECT_EQ((std::vector<std::string>{
                  "error on changing log filter. syntax is '[namespace1].[namespace].[loggername]:[loglevel];...'",
                  "syntax is '[namespace1].[namespace].[loggername]:[loglevel];...'",
                  LEVEL_HINT,
                  "Not a string value but a special file: " + key + "/LogFilter",
                  "error on changing log level",
                  LEVEL_HINT,
                  "Not a string value but a key: " + key + "/LogLevel",
                  "error on changing log file: 'Not found: LogFile'",
                  "Not a string value but a special file: " + key + "/LogFile",
                  "current user is '" + userName() + "'",
              }),
              mCapture.texts())
        << "once, the reason after the warnings of its step";
    EXPECT_TRUE(inEventLog(", Not a string value but a key: " + key + "/LogLevel, "));

    // A value simply missing gives the warnings alone.
    Poco::File(key + "/LogLevel").remove();
    mCapture.clear();
    task->runService();
    EXPECT_EQ((std::vector<std::string>{"error on changing log level", LEVEL_HINT}), mCapture.texts());
}

TEST_F(ConfigurationServiceTaskTest, ControlCharactersOfTheValuesAreShownEscaped)
{
    Configurator::instance()->configureLogging();
    Poco::AutoPtr<ConfigurationServiceTask> task(new ConfigurationServiceTask());
    set("LogFilter", std::string("kestrova.\x07QZ:TRACE"));
    set("LogLevel", std::string("\x1b[31mTRACE\x07\nX\0Y", 15));
    set("LogFile", logPath("\x1b[1mbold.log"));

    task->runService();

    const std::string level = "\\x1b[31mTRACE\\x07\\x0aX\\x00Y";
    EXPECT_EQ(1u, logged("changed specific log level of 'kestrova.\\x07QZ' to '8'"));
    EXPECT_EQ(1u, logged("invalid log level '" + level + "' (using 'none')"));
    EXPECT_EQ(1u, logged("changed log level to '" + level + "'"));
    EXPECT_EQ(1u, logged("activated this file ('" + logPath("\\x1b[1mbold.log") + "') as the current log file"));
    for (const std::string& line : mCapture.lines())
        EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) { return c >= 0 && c < 0x20; }))
            << line;
    EXPECT_TRUE(inEventLog(", invalid log level '" + level + "' (using 'none'), "))
        << "the whole text, not cut at the NUL";
    const std::string file = readFile(logPath("\x1b[1mbold.log"));
    EXPECT_NE(std::string::npos, file.find("activated this file"));
    EXPECT_EQ(std::string::npos, file.find('\x1b'));
}

// A LogFile value that cannot be used is named in a warning, which also
// reaches the system log: its control characters are shown escaped there,
// in the old log file and in every captured line.
TEST_F(ConfigurationServiceTaskTest, ALogFileThatCannotBeUsedIsShownEscapedInItsWarning)
{
    Configurator::instance()->configureLogging();
    Poco::AutoPtr<ConfigurationServiceTask> task(new ConfigurationServiceTask());
    const std::string name = "\x1b[31mred\nX\x07";
    const std::string shown = "\\x1b[31mred\\x0aX\\x07";
    Poco::File(logPath("dir " + name)).createDirectory();
    Poco::FileOutputStream(logPath("read-only " + name + ".log")).close();
    Poco::File(logPath("read-only " + name + ".log")).setReadOnly(true);
    const auto hasControlCharacter = [](const std::string& text) {
        return std::any_of(text.begin(), text.end(), [](char c) { return c >= 0 && c < 0x20; });
    };

    const struct { const char* name; std::string path; std::string warning; } cases[] = {
        {"a directory", logPath("dir " + name),
         "kestrova::InvalidDeviceException: log file '" + logPath("dir " + shown) + "' is not a file"},
        {"read-only", logPath("read-only " + name + ".log"),
         "kestrova::InvalidDeviceException: log file '" + logPath("read-only " + shown + ".log")
             + "' is not writeable"},
        {"in a missing directory", logPath("missing " + name + "/driver.log"),
         "error on changing log file: 'File not found: " + logPath("missing " + shown + "/driver.log") + "'"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mCapture.clear();
        set("LogFile", c.path);
        task->runService();

        EXPECT_EQ(1u, logged(c.warning));
        for (const std::string& line : mCapture.lines())
            EXPECT_FALSE(hasControlCharacter(line)) << line;
        EXPECT_TRUE(inEventLog(", " + c.warning + ", "));
        const std::string file = readFile(logPath("start.log"));
        EXPECT_NE(std::string::npos, file.find(", " + c.warning + ", ")) << "the warning goes to the old file";
        EXPECT_EQ(std::string::npos, file.find_first_of("\x1b\x07"));
    }
    for (const auto& entry : mEventLog.entries())
        EXPECT_FALSE(hasControlCharacter(entry.text)) << entry.text;
    EXPECT_EQ(logPath("start.log"), Configurator::instance()->getConfiguration().logFile);
}
