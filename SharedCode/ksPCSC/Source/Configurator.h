#pragma once

#include <kestrova/Bytes.h>
#include <kestrova/ConcurrentObject.h>

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

#include <map>
#include <optional>
#include <string>

namespace kestrova::windows::pcsc {

/// The driver's settings, one instance per process: configure() applies the
/// registry settings once at start-up (logging with its fallbacks, then the
/// forced answer to reset); the configuration service task keeps them up to
/// date through the setters. Thread-safe: the record is behind a
/// ConcurrentObject. Nothing here throws to its caller but instance().
class Configurator
{
public:
    /// The registry key of the driver's settings.
    static constexpr const char* REGISTRY_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\kestrova Tessaline";
    /// The logger of the logging set-up and of the driver's configuration code.
    static constexpr const char* LOGGER_NAME = "kestrova.Logger";

    struct Configuration
    {
        bool configured = false;
        // The logging texts in force, as last applied from the registry:
        // by configureLogging when it used the registry's values, then by
        // the service task value by value. Unset while none was applied
        // (start-up fell back), so that the service task applies whatever
        // it reads.
        std::optional<std::string> logLevel;
        std::optional<std::string> logFile;
        std::optional<std::string> logFilter;
        std::string forcedAtr; // hexadecimal text, empty for the card's own
    };

    /// The one instance, created by the first caller (also under
    /// concurrent first calls).
    static Configurator* instance();

    virtual ~Configurator();
    Configurator(const Configurator&) = delete;
    Configurator& operator=(const Configurator&) = delete;

    bool isConfigured() const;
    void setConfigured();
    /// A copy of the record.
    Configuration getConfiguration() const;

    /// configureLogging, then configureForcedAtr, once per process: a call
    /// while another runs waits for it, a call after it returns at once.
    /// Never throws.
    void configure();
    /// Logging from the registry's LogLevel, LogFilter and LogFile; when any
    /// of them cannot be read or applied, Warning on the event log alone,
    /// and when that fails too, no logging. Marks the process configured.
    /// Never throws.
    void configureLogging();
    /// Stores the registry's ForcedAtr when it is a valid answer to reset;
    /// anything else is ignored without a message. Never throws.
    void configureForcedAtr();

    /// The forced answer to reset's bytes; empty when none is forced.
    ByteString getForcedAtr() const;
    void setForcedAtr(const std::string& hexText);
    void setLogFile(const std::string& path);
    void setLogFilter(const std::string& filter);
    void setLogLevel(const std::string& levelName);

    /// "name:LEVEL;name:LEVEL" into a per-logger level map; kestrova.Logger
    /// is added at Information unless the filter names it. An entry without
    /// a colon or with an empty name adds nothing; the first entry for a name
    /// wins; an unknown level name gives 0 with the level parser's warning.
    static std::map<std::string, int> parseLogFilter(const std::string& filter);

    /// Test control: replaces the record as a whole, the configured mark
    /// included, so that a test leaves the process's configurator as it found
    /// it (getConfiguration()). The driver never calls it.
    void restoreForTesting(const Configuration& configuration);

private:
    Configurator();

    Poco::SharedPtr<ConcurrentObject<Configuration>> mConfiguration;
    Poco::FastMutex mConfigureMutex; // held by configure() from start to end
};

} // namespace kestrova::windows::pcsc
