#pragma once

namespace kestrova {

/// Which outputs receive the log lines: the log file, the system's event log
/// and the console. A value; see Logger::setChannels.
class LogChannels
{
public:
    constexpr LogChannels(bool file, bool systemLog, bool console)
        : mFile(file), mSystemLog(systemLog), mConsole(console)
    {
    }

    constexpr bool getFile() const { return mFile; }
    constexpr bool getSystemLog() const { return mSystemLog; }
    constexpr bool getConsole() const { return mConsole; }

    static const LogChannels NONE;
    static const LogChannels FILE;
    static const LogChannels SYSTEM_LOG;
    static const LogChannels CONSOLE;
    static const LogChannels FILE_SYSTEM_LOG;
    static const LogChannels FILE_CONSOLE;
    static const LogChannels SYSTEM_LOG_CONSOLE;
    static const LogChannels ALL;

private:
    bool mFile;
    bool mSystemLog;
    bool mConsole;
};

// Constant-initialised, so usable from other static initialisers.
inline constexpr LogChannels LogChannels::NONE{false, false, false};
inline constexpr LogChannels LogChannels::FILE{true, false, false};
inline constexpr LogChannels LogChannels::SYSTEM_LOG{false, true, false};
inline constexpr LogChannels LogChannels::CONSOLE{false, false, true};
inline constexpr LogChannels LogChannels::FILE_SYSTEM_LOG{true, true, false};
inline constexpr LogChannels LogChannels::FILE_CONSOLE{true, false, true};
inline constexpr LogChannels LogChannels::SYSTEM_LOG_CONSOLE{false, true, true};
inline constexpr LogChannels LogChannels::ALL{true, true, true};

} // namespace kestrova
