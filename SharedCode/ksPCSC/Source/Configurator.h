#pragma once

#include <kestrova/Bytes.h>
#include <kestrova/ConcurrentObject.h>

#include <Poco/SharedPtr.h>

#include <map>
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

    struct Configuration
    {
        bool configured = false;
        std::string logLevel;
        std::string logFile;
        std::string logFilter;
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

    /// configureLogging, then configureForcedAtr; marks the process
    /// configured whatever happens inside. Never throws.
    void configure();
    void configureLogging();
    void configureForcedAtr();

    /// The forced answer to reset's bytes; empty when none is forced.
    ByteString getForcedAtr() const;
    void setForcedAtr(const std::string& hexText);
    void setLogFile(const std::string& path);
    void setLogFilter(const std::string& filter);
    void setLogLevel(const std::string& levelName);

    /// "name:LEVEL;name:LEVEL" into a per-logger level map; kestrova.Logger
    /// is added at Information unless the filter names it.
    static std::map<std::string, int> parseLogFilter(const std::string& filter);

private:
    Configurator();

    Poco::SharedPtr<ConcurrentObject<Configuration>> mConfiguration;
};

} // namespace kestrova::windows::pcsc
