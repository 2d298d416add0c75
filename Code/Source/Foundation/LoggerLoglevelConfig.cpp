#include <kestrova/LoggerLoglevelConfig.h>

#include <kestrova/Logger.h>

#include <cctype>

namespace kestrova {

int LoggerLoglevelConfig::parseLevel(const std::string& levelName)
{
    static const struct
    {
        const char* name;
        int level;
    } LEVELS[] = {
        {"FATAL", PRIO_FATAL},   {"CRITICAL", PRIO_CRITICAL},       {"ERROR", PRIO_ERROR},
        {"WARNING", PRIO_WARNING}, {"NOTICE", PRIO_NOTICE},         {"INFORMATION", PRIO_INFORMATION},
        {"DEBUG", PRIO_DEBUG},   {"TRACE", PRIO_TRACE},             {"NONE", PRIO_NONE},
    };
    std::string upper = levelName;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& entry : LEVELS)
        if (upper == entry.name)
            return entry.level;

    const Logger logger("kestrova.Logger");
    if (logger.is(PRIO_WARNING))
        logger.log(KS_HERE, "invalid log level '" + Logger::printable(levelName) + "' (using 'none')",
                   PRIO_WARNING);
    return PRIO_NONE;
}

void LoggerLoglevelConfig::addLevel(std::map<std::string, int>& levels,
                                    const std::string& loggerName, int level)
{
    levels.emplace(loggerName, level);
}

void LoggerLoglevelConfig::addLevel(std::map<std::string, int>& levels,
                                    const std::string& loggerName, const std::string& levelName)
{
    addLevel(levels, loggerName, parseLevel(levelName));
}

} // namespace kestrova
