#pragma once

#include <kestrova/SourceLocation.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace kestrova {

class LogChannels;

// Priorities, numbered as POCO numbers them; the same numbers are levels.
constexpr int PRIO_NONE = 0;
constexpr int PRIO_FATAL = 1;
constexpr int PRIO_CRITICAL = 2;
constexpr int PRIO_ERROR = 3;
constexpr int PRIO_WARNING = 4;
constexpr int PRIO_NOTICE = 5;
constexpr int PRIO_INFORMATION = 6;
constexpr int PRIO_DEBUG = 7;
constexpr int PRIO_TRACE = 8;

/// A named logger over the process-wide POCO logging set-up. A value:
/// copies refer to the same named logger. Thread-safe. A log call whose
/// priority the logger does not admit costs one level comparison.
class Logger
{
public:
    class Impl;
    class FileChannelConfig;

    explicit Logger(const std::string& name);
    Logger(const Logger& other);
    Logger& operator=(const Logger& other);
    virtual ~Logger();

    /// Logs one line. InternalErrorException for a priority outside 1..8.
    void log(const SourceLocation& where, std::string_view text, int priority) const;
    /// Logs the text followed by a hex dump of the bytes, 32 a row.
    void dump(const SourceLocation& where, std::string_view text, const void* bytes,
              std::size_t size, int priority) const;
    /// True when the logger admits the priority.
    bool is(int priority) const;
    const std::string& name() const;

    /// At Trace, logs "returns (" type ")" expression " = " value: numbers in
    /// decimal, bytes as "0x" and two hex digits, booleans as true or false.
    template <typename T>
    void traceReturn(const SourceLocation& where, const char* type, const char* expression,
                     const T& value) const
    {
        if (is(PRIO_TRACE))
            log(where, std::string("returns (") + type + ")" + expression + " = " + toText(value),
                PRIO_TRACE);
    }
    /// At Trace, logs "returns (void)".
    void traceReturnVoid(const SourceLocation& where) const;

    // Process-wide settings.
    static void setLevel(int level);
    static void setLevel(const std::string& levelName);
    static void setLoggerLevels(const std::map<std::string, int>& levels);
    static void setChannels(const LogChannels& channels);
    static void setFileChannelConfig(const FileChannelConfig& config);
    static void setIndentation(bool enabled);
    static int getLevel();

private:
    static std::string toText(bool value) { return value ? "true" : "false"; }
    static std::string toText(unsigned char value);
    static std::string toText(const std::string& value) { return value; }
    static std::string toText(const char* value) { return value; }
    template <typename T>
    static std::enable_if_t<std::is_arithmetic_v<T>, std::string> toText(T value)
    {
        return std::to_string(value);
    }

    std::unique_ptr<Impl> mImpl;
};

} // namespace kestrova
