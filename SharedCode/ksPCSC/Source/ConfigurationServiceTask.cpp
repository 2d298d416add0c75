#include "ConfigurationServiceTask.h"

#include "Configurator.h"

#include <Foundation/FileLogChannel.h>
#include <Smartcard/Atr.h>

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/HexBinary.h>
#include <kestrova/LogChannels.h>
#include <kestrova/LoggerLoglevelConfig.h>

#include <platform/RegistryConfiguration.h>
#include <platform/Win32User.h>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Timespan.h>

namespace kestrova::windows::pcsc {

namespace {

constexpr Poco::Timespan::TimeDiff MILLISECOND = 1000;

const char* const LEVEL_NAMES_HINT =
    "loglevel can be 'NONE', 'FATAL', 'CRITICAL', 'ERROR', 'WARNING', 'NOTICE', "
    "'INFORMATION', 'DEBUG' or 'TRACE'";
const char* const FILTER_SYNTAX_HINT =
    "syntax is '[namespace1].[namespace].[loggername]:[loglevel];...'";

// The text of the exception being handled: a POCO exception's message with
// its name, a standard exception's what(), empty for anything else.
std::string currentFailureText()
{
    try
    {
        throw;
    }
    catch (const Poco::Exception& e)
    {
        return e.displayText();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        return {};
    }
}

// Logs when the logger admits the priority. A failing output is dropped:
// this reports a failure already being handled, and the next steps of the
// pass must still run.
void report(const Logger& logger, const SourceLocation& where, const std::string& text,
            int priority) noexcept
{
    try
    {
        if (logger.is(priority))
            logger.log(where, text, priority);
    }
    catch (...)
    {
    }
}

// The reason a value that is there cannot be read, as a line to add to its
// step's warnings; empty when the value reads or is simply missing.
std::string readProblemOf(const platform::RegistryConfiguration& registry, const char* name) noexcept
{
    try
    {
        return Logger::printable(registry.readProblem(name));
    }
    catch (...)
    {
        return {}; // the warnings stand without it
    }
}

} // namespace

ConfigurationServiceTask::ConfigurationServiceTask()
    : ServiceTask(TASK_NAME, 0, 5000 * MILLISECOND, 1000 * MILLISECOND)
    , mLogger(Configurator::LOGGER_NAME)
{
    // What start-up actually applied, not what the registry holds now: a
    // value that start-up could not use must still be applied once it works.
    const Configurator::Configuration applied = Configurator::instance()->getConfiguration();
    mLastLogLevel = applied.logLevel;
    mLastLogFile = applied.logFile;
    mLastLogFilter = applied.logFilter;
}

ConfigurationServiceTask::~ConfigurationServiceTask()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, mLogger, KS_HERE,
                          "kestrova::windows::pcsc::ConfigurationServiceTask::~ConfigurationServiceTask");
}

void ConfigurationServiceTask::runService()
{
    try
    {
        FunctionTracer tracer(mLogger, KS_HERE,
                              "kestrova::windows::pcsc::ConfigurationServiceTask::runService");
        Poco::AutoPtr<platform::RegistryConfiguration> registry;
        try
        {
            registry = new platform::RegistryConfiguration(Configurator::REGISTRY_KEY);
        }
        catch (...)
        {
            cancel(); // without the registry there is nothing this task can do
        }
        if (cancelRequested() || registry.isNull())
            return;
        applyForcedAtr(*registry);
        applyLogFilter(*registry);
        applyLogLevel(*registry);
        applyLogFile(*registry);
    }
    catch (...)
    {
        // Only the trace lines can get here: every step handles its own
        // failures. The task must go on with its next pass.
    }
}

void ConfigurationServiceTask::applyForcedAtr(const platform::RegistryConfiguration& registry)
{
    try
    {
        const std::string value = registry.getString("ForcedAtr", "");
        if (value == mLastForcedAtr)
            return;
        if (value.empty())
        {
            if (mLogger.is(PRIO_INFORMATION))
                mLogger.log(KS_HERE, "switching back to original atr which is returned by the smart card",
                            PRIO_INFORMATION);
            mLastForcedAtr.clear();
            Configurator::instance()->setForcedAtr("");
        }
        else
        {
            Smartcard::iso7816::Atr::Create(decodeHexBinary(value));
            mLastForcedAtr = value;
            Configurator::instance()->setForcedAtr(value);
            if (mLogger.is(PRIO_INFORMATION))
                mLogger.log(KS_HERE, "forcing atr to configured value '" + Logger::printable(value) + "'",
                            PRIO_INFORMATION);
        }
    }
    catch (...)
    {
        // Text that is not hexadecimal or not an answer to reset is ignored
        // without a message; the last forced answer stays in use.
    }
}

void ConfigurationServiceTask::applyLogFilter(const platform::RegistryConfiguration& registry)
{
    std::string value;
    try
    {
        value = registry.getString("LogFilter");
        if (mLastLogFilter == value)
        {
            mLogFilterFailure.reset();
            return;
        }
        const std::map<std::string, int> levels = Configurator::parseLogFilter(value);
        Logger::setLoggerLevels(levels);
        for (const auto& [name, level] : levels)
            if (name != Configurator::LOGGER_NAME && mLogger.is(PRIO_INFORMATION))
                mLogger.log(KS_HERE,
                            "changed specific log level of '" + Logger::printable(name) + "' to '"
                                + std::to_string(level) + "'",
                            PRIO_INFORMATION);
        mLastLogFilter = value;
        Configurator::instance()->setLogFilter(value);
        mLogFilterFailure.reset();
    }
    catch (...)
    {
        const std::string problem = readProblemOf(registry, "LogFilter");
        if (!isNewFailure(mLogFilterFailure, value, currentFailureText() + problem))
            return;
        report(mLogger, KS_HERE, std::string("error on changing log filter. ") + FILTER_SYNTAX_HINT,
               PRIO_WARNING);
        report(mLogger, KS_HERE, FILTER_SYNTAX_HINT, PRIO_WARNING);
        report(mLogger, KS_HERE, LEVEL_NAMES_HINT, PRIO_WARNING);
        if (!problem.empty())
            report(mLogger, KS_HERE, problem, PRIO_WARNING);
    }
}

void ConfigurationServiceTask::applyLogLevel(const platform::RegistryConfiguration& registry)
{
    std::string value;
    try
    {
        value = registry.getString("LogLevel");
        if (mLastLogLevel == value)
        {
            mLogLevelFailure.reset();
            return;
        }
        const int level = LoggerLoglevelConfig::parseLevel(value);
        Logger::setLevel(level);
        Logger::setIndentation(level >= PRIO_TRACE);
        // Until a log file works (start-up fell back, and none has been
        // applied since), the system log stays the one output; it takes no
        // line below Warning, so the new level applies to the file alone,
        // once there is one.
        Logger::setChannels(!mLastLogFile ? LogChannels::SYSTEM_LOG
                            : level < PRIO_NOTICE ? LogChannels::FILE_SYSTEM_LOG
                                                  : LogChannels::FILE);
        if (mLogger.is(PRIO_INFORMATION))
            mLogger.log(KS_HERE, "changed log level to '" + Logger::printable(value) + "'", PRIO_INFORMATION);
        mLastLogLevel = value;
        Configurator::instance()->setLogLevel(value);
        mLogLevelFailure.reset();
    }
    catch (...)
    {
        const std::string problem = readProblemOf(registry, "LogLevel");
        if (!isNewFailure(mLogLevelFailure, value, currentFailureText() + problem))
            return;
        report(mLogger, KS_HERE, "error on changing log level", PRIO_WARNING);
        report(mLogger, KS_HERE, LEVEL_NAMES_HINT, PRIO_WARNING);
        if (!problem.empty())
            report(mLogger, KS_HERE, problem, PRIO_WARNING);
    }
}

void ConfigurationServiceTask::applyLogFile(const platform::RegistryConfiguration& registry)
{
    std::string value;
    try
    {
        value = registry.getString("LogFile");
        if (mLastLogFile == value)
        {
            mLogFileFailure.reset();
            return;
        }
        // The file system would take the path only up to a NUL: another
        // file than the one named, relative to the working directory.
        if (value.find('\0') != std::string::npos)
            throw Poco::PathSyntaxException(value);
        // An empty path is no file; POCO's file class refuses to test it.
        Poco::File file(value);
        if (!value.empty() && !file.exists())
            file.createFile();
        if (value.empty() || !file.isFile())
            throw InvalidDeviceException("log file '" + Logger::printable(value) + "' is not a file");
        if (!file.canWrite())
            throw InvalidDeviceException("log file '" + Logger::printable(value) + "' is not writeable");
        const Logger::FileChannelConfig config("utc", value, false);
        // The file output drops lines it cannot write: find out now, while
        // the old log file is still in use.
        FileLogChannel::probe(config.getPath());

        Logger::setFileChannelConfig(config);
        if (mLogger.is(PRIO_INFORMATION))
            mLogger.log(KS_HERE, "changing active log file to '" + Logger::printable(value) + "'",
                        PRIO_INFORMATION);
        Logger::setChannels(Logger::getLevel() < PRIO_NOTICE ? LogChannels::FILE_SYSTEM_LOG
                                                             : LogChannels::FILE);
        if (mLogger.is(PRIO_INFORMATION))
            mLogger.log(KS_HERE,
                        "activated this file ('" + Logger::printable(value) + "') as the current log file",
                        PRIO_INFORMATION);
        mLastLogFile = value;
        Configurator::instance()->setLogFile(value);
        mLogFileFailure.reset();
    }
    catch (...)
    {
        const std::string failure = Logger::printable(currentFailureText());
        const std::string problem = readProblemOf(registry, "LogFile");
        if (!isNewFailure(mLogFileFailure, value, failure + problem))
            return;
        try
        {
            throw;
        }
        catch (const InvalidDeviceException& e)
        {
            report(mLogger, KS_HERE,
                   std::string("kestrova::") + InvalidDeviceException::name() + ": " + e.what(),
                   PRIO_WARNING);
        }
        catch (const Exception&)
        {
            // Logged by its thrower.
        }
        catch (const std::exception&)
        {
            report(mLogger, KS_HERE, "error on changing log file: '" + failure + "'", PRIO_WARNING);
        }
        catch (...)
        {
            report(mLogger, KS_HERE, "error on changing log file", PRIO_WARNING);
        }
        if (!problem.empty())
            report(mLogger, KS_HERE, problem, PRIO_WARNING);
        const std::string user = getCurrentUserName();
        if (!user.empty())
            report(mLogger, KS_HERE, "current user is '" + Logger::printable(user) + "'", PRIO_INFORMATION);
    }
}

std::string ConfigurationServiceTask::getCurrentUserName()
{
    char buffer[UNLEN + 1];
    DWORD size = sizeof buffer;
    if (!GetUserNameA(buffer, &size))
        return {};
    return buffer;
}

bool ConfigurationServiceTask::isNewFailure(std::optional<std::string>& lastFailure,
                                            const std::string& value, const std::string& failure)
{
    const std::string current = value + '\n' + failure;
    if (lastFailure == current)
        return false;
    lastFailure = current;
    return true;
}

} // namespace kestrova::windows::pcsc
