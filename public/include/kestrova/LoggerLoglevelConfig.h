#pragma once

#include <map>
#include <string>

namespace kestrova {

/// Level names of the settings ("NONE" 0 ... "TRACE" 8) and the building of
/// per-logger level maps for Logger::setLoggerLevels.
class LoggerLoglevelConfig
{
public:
    /// The level of a name, case-insensitive and untrimmed. An unknown name
    /// gives 0 and a Warning on "kestrova.Logger".
    static int parseLevel(const std::string& levelName);

    /// Inserts one entry; an entry for a name already in the map stays.
    static void addLevel(std::map<std::string, int>& levels, const std::string& loggerName,
                         int level);
    static void addLevel(std::map<std::string, int>& levels, const std::string& loggerName,
                         const std::string& levelName);
};

} // namespace kestrova
