#include "Configurator.h"

#include <Foundation/FileLogChannel.h>
#include <Smartcard/Atr.h>

#include <kestrova/FunctionTracer.h>
#include <kestrova/HexBinary.h>
#include <kestrova/LogChannels.h>
#include <kestrova/Logger.h>
#include <kestrova/LoggerLoglevelConfig.h>
#include <kestrova/Split.h>

#include <platform/RegistryConfiguration.h>

#include <Poco/AutoPtr.h>

#include <memory>

namespace kestrova::windows::pcsc {

Configurator* Configurator::instance()
{
    // A function-local static is built once, also when threads race to it.
    static const std::unique_ptr<Configurator> theInstance(new Configurator());
    return theInstance.get();
}

Configurator::Configurator() : mConfiguration(new ConcurrentObject<Configuration>()) {}

Configurator::~Configurator() = default;

bool Configurator::isConfigured() const
{
    return mConfiguration->sharedSession()->value().configured;
}

void Configurator::setConfigured()
{
    mConfiguration->exclusiveSession()->value().configured = true;
}

Configurator::Configuration Configurator::getConfiguration() const
{
    return mConfiguration->sharedSession()->value();
}

void Configurator::configure()
{
    Poco::FastMutex::ScopedLock lock(mConfigureMutex);
    if (isConfigured())
        return;
    try
    {
        const Logger logger(LOGGER_NAME);
        FunctionTracer tracer(logger, KS_HERE, "kestrova::windows::pcsc::Configurator::configure");
        configureLogging();
        configureForcedAtr();
    }
    catch (...)
    {
        // Only the trace lines around the two steps can fail here, and
        // both steps mark what they did themselves; the caller must go on.
        setConfigured();
    }
}

void Configurator::configureLogging()
{
    try
    {
        const Logger logger(LOGGER_NAME);
        FunctionTracer tracer(logger, KS_HERE,
                              "kestrova::windows::pcsc::Configurator::configureLogging");
        Poco::AutoPtr<platform::RegistryConfiguration> registry(
            new platform::RegistryConfiguration(REGISTRY_KEY));
        const std::string logLevel = registry->getString("LogLevel");
        const std::string logFilter = registry->getString("LogFilter");
        const std::string logFile = registry->getString("LogFile");

        const std::map<std::string, int> levels = parseLogFilter(logFilter);
        Logger::setLoggerLevels(levels);
        for (const auto& [name, level] : levels)
            if (name != LOGGER_NAME && logger.is(PRIO_INFORMATION))
                logger.log(KS_HERE,
                           "setting specific log level of '" + Logger::printable(name) + "' to '"
                               + std::to_string(level) + "'",
                           PRIO_INFORMATION);

        const int level = LoggerLoglevelConfig::parseLevel(logLevel);
        Logger::setLevel(level);
        Logger::setIndentation(level >= PRIO_TRACE);
        if (logger.is(PRIO_INFORMATION))
            logger.log(KS_HERE, "log level set to '" + Logger::printable(logLevel) + "'", PRIO_INFORMATION);

        const Logger::FileChannelConfig fileConfig("utc", logFile, false);
        Logger::setFileChannelConfig(fileConfig);
        // The file output drops lines it cannot write, so a log file that
        // cannot be opened (or a path that names no file) is found here,
        // where the fallback can still apply.
        FileLogChannel::probe(fileConfig.getPath());
        Logger::setChannels(level > PRIO_WARNING ? LogChannels::FILE : LogChannels::FILE_SYSTEM_LOG);
        if (logger.is(PRIO_INFORMATION))
            logger.log(KS_HERE, "logging configured", PRIO_INFORMATION);

        auto session = mConfiguration->exclusiveSession();
        session->value().logLevel = logLevel;
        session->value().logFilter = logFilter;
        session->value().logFile = logFile;
    }
    catch (...)
    {
        try
        {
            Logger::setLevel(std::string("WARNING"));
            Logger::setLoggerLevels(parseLogFilter(""));
            Logger::setChannels(LogChannels::SYSTEM_LOG);
            const Logger logger(LOGGER_NAME);
            if (logger.is(PRIO_INFORMATION))
                logger.log(KS_HERE, "logging configured", PRIO_INFORMATION);
        }
        catch (...)
        {
            try
            {
                Logger::setLevel(std::string("NONE"));
                Logger::setChannels(LogChannels::NONE);
            }
            catch (...)
            {
                // Nothing is left to fall back to; the driver runs unlogged.
            }
        }
        auto session = mConfiguration->exclusiveSession();
        session->value().logLevel.reset();
        session->value().logFilter.reset();
        session->value().logFile.reset();
    }
    setConfigured();
}

void Configurator::configureForcedAtr()
{
    try
    {
        const Logger logger(LOGGER_NAME);
        FunctionTracer tracer(logger, KS_HERE,
                              "kestrova::windows::pcsc::Configurator::configureForcedAtr");
        Poco::AutoPtr<platform::RegistryConfiguration> registry(
            new platform::RegistryConfiguration(REGISTRY_KEY));
        if (!registry->hasProperty("ForcedAtr"))
            return;
        const std::string text = registry->getString("ForcedAtr");
        if (!text.empty())
            Smartcard::iso7816::Atr::Create(decodeHexBinary(text));
        setForcedAtr(text);
        if (logger.is(PRIO_INFORMATION))
            logger.log(KS_HERE, "forcing atr to configured value '" + Logger::printable(text) + "'",
                       PRIO_INFORMATION);
    }
    catch (...)
    {
        // Text that is not hexadecimal or not an answer to reset is ignored
        // without a message: the card's own answer to reset stays in use.
    }
}

ByteString Configurator::getForcedAtr() const
{
    std::string text = mConfiguration->sharedSession()->value().forcedAtr;
    if (text.empty())
        return ByteString();
    return decodeHexBinary(text);
}

void Configurator::setForcedAtr(const std::string& hexText)
{
    mConfiguration->exclusiveSession()->value().forcedAtr = hexText;
}

void Configurator::setLogFile(const std::string& path)
{
    mConfiguration->exclusiveSession()->value().logFile = path;
}

void Configurator::setLogFilter(const std::string& filter)
{
    mConfiguration->exclusiveSession()->value().logFilter = filter;
}

void Configurator::setLogLevel(const std::string& levelName)
{
    mConfiguration->exclusiveSession()->value().logLevel = levelName;
}

void Configurator::restoreForTesting(const Configuration& configuration)
{
    mConfiguration->exclusiveSession()->value() = configuration;
}

std::map<std::string, int> Configurator::parseLogFilter(const std::string& filter)
{
    std::map<std::string, int> levels;
    // The parts' lists are held by name: a range-for over *splitAt(...)
    // would outlive the list it walks.
    const auto entries = splitAt(filter, ';');
    for (const std::string& entry : *entries)
    {
        if (entry.empty())
            continue;
        // "name:LEVEL": an empty part ends the entry, parts after the level
        // are ignored.
        std::string parts[2];
        std::size_t found = 0;
        const auto entryParts = splitAt(entry, ':');
        for (const std::string& part : *entryParts)
        {
            if (part.empty())
                break;
            parts[found++] = part;
            if (found == 2)
                break;
        }
        if (found == 2)
            LoggerLoglevelConfig::addLevel(levels, parts[0], parts[1]);
    }
    LoggerLoglevelConfig::addLevel(levels, LOGGER_NAME, PRIO_INFORMATION);
    return levels;
}

} // namespace kestrova::windows::pcsc
