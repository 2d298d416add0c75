#pragma once

#include <kestrova/LogChannels.h>
#include <kestrova/SourceLocation.h>
#include <kestrova/detail/AtomicMax.h>

#include <Poco/Logger.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace kestrova {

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
/// copies refer to the same named logger and own their own implementation.
/// Thread-safe. A log call whose priority the logger does not admit costs one
/// level comparison and a look at the name column's width: it formats,
/// allocates and locks nothing.
class Logger
{
public:
    class Impl;
    class FileChannelConfig;

    explicit Logger(const std::string& name);
    Logger(const Logger& other);
    Logger& operator=(const Logger& other);
    virtual ~Logger();

    /// Logs one line. InternalErrorException "priority can not be matched" for a
    /// priority outside 1..8. Failures of the outputs propagate as POCO exceptions.
    void log(const SourceLocation& where, std::string_view text, int priority) const
    {
        if (!certainlyRefuses(priority))
            logChecked(where, text, priority);
        else
            seeName();
    }
    /// Logs the text followed by a hex dump of the bytes, 32 a row, each row a
    /// complete log line of its own. NullPointerException "bytes are null" for
    /// null bytes with a size, at every level.
    void dump(const SourceLocation& where, std::string_view text, const void* bytes,
              std::size_t size, int priority) const
    {
        if (bytes == nullptr && size != 0)
            refuseNullBytes();
        if (!certainlyRefuses(priority))
            dumpChecked(where, text, bytes, size, priority);
        else
            seeName();
    }
    /// True when the logger admits the priority.
    bool is(int priority) const
    {
        if (mPocoLogger != nullptr && priority >= PRIO_FATAL && priority <= PRIO_TRACE)
            return mPocoLogger->getLevel() >= priority;
        return isChecked(priority);
    }
    const std::string& name() const;

    /// At Trace, logs "returns (" type ")" expression " = " value: numbers in
    /// decimal, bytes as byteText() gives them, booleans as true or false.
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

    /// A byte as log lines show it: "0x" and upper-case hex digits without
    /// leading zeros ("0x5", "0xA5").
    static std::string byteText(unsigned char value);
    /// Text from outside (a setting, a path) as a log line shows it, so that
    /// it can neither split the line, nor cut it, nor reach a terminal or a
    /// viewer as a control, and the line stays valid UTF-8:
    /// - a C0 control or DEL (bytes 0x00 to 0x1F, 0x7F) as "\x" and two
    ///   lower-case hex digits ("\x1b");
    /// - a C1 control (U+0080 to U+009F), the line and paragraph
    ///   separators U+2028 and U+2029, and the characters that reorder a
    ///   line in a bidi-aware viewer (the marks U+061C, U+200E and U+200F,
    ///   the embeddings and overrides U+202A to U+202E, the isolates U+2066
    ///   to U+2069) as "\u" and four lower-case hex digits of the code point
    ///   ("\u009b", "\u2028", "\u202e");
    /// - each byte that is not part of a well-formed UTF-8 sequence (a stray
    ///   continuation byte, a sequence cut short, an overlong form, a
    ///   surrogate, a code point above U+10FFFF) as "\x" and two lower-case
    ///   hex digits ("\xc0\x80");
    /// - everything else as it stands, backslashes included.
    static std::string printable(std::string_view text);

    // Process-wide settings.
    /// Sets every logger to the level, then re-applies the per-logger levels.
    static void setLevel(int level);
    /// The level by name, see LoggerLoglevelConfig::parseLevel.
    static void setLevel(const std::string& levelName);
    /// Replaces the per-logger levels (full dotted names) and applies them.
    static void setLoggerLevels(const std::map<std::string, int>& levels);
    /// Replaces the outputs. POCO exceptions for file settings it rejects.
    static void setChannels(const LogChannels& channels);
    /// Stored for the next setChannels that builds a file output.
    static void setFileChannelConfig(const FileChannelConfig& config);
    /// Indents every thread's lines by its trace depth, not only inside an
    /// outermost trace scope.
    static void setIndentation(bool enabled);
    /// The root logger's level.
    static int getLevel();

private:
    static std::string toText(bool value) { return value ? "true" : "false"; }
    static std::string toText(unsigned char value) { return byteText(value); }
    static std::string toText(const std::string& value) { return value; }
    static std::string toText(const char* value) { return value; }
    template <typename T>
    static std::enable_if_t<std::is_arithmetic_v<T>, std::string> toText(T value)
    {
        return std::to_string(value);
    }

    // The disabled path is inline and reads only the level. Whatever this
    // does not refuse takes the checked path, which also reports a missing
    // implementation and a bad priority.
    bool certainlyRefuses(int priority) const
    {
        return mPocoLogger != nullptr && priority >= PRIO_FATAL && priority <= PRIO_TRACE
               && mPocoLogger->getLevel() < priority;
    }
    void logChecked(const SourceLocation& where, std::string_view text, int priority) const;
    void dumpChecked(const SourceLocation& where, std::string_view text, const void* bytes,
                     std::size_t size, int priority) const;
    bool isChecked(int priority) const;
    [[noreturn]] void refuseNullBytes() const;

    // A dropped line's name was seen all the same: the name column widens
    // to it, so that the lines stay aligned when the level is raised.
    void seeName() const noexcept
    {
        detail::raiseAtomically(*mNameWidth, mPocoLogger->name().size());
    }

    std::unique_ptr<Impl> mImpl;
    // The named POCO logger that mImpl holds a counted reference to; null
    // exactly when mImpl is.
    const Poco::Logger* mPocoLogger = nullptr;
    // The process-wide width of the name column; never destroyed.
    std::atomic<std::uint64_t>* mNameWidth = nullptr;
};

/// Settings of the log file output. A value; getPath() gives the effective
/// path, with the process id in the file name when appendPid is set.
class Logger::FileChannelConfig
{
public:
    // Constant-initialised, so that a configuration built by another unit's
    // static initialiser gets them too.
    static constexpr const char* DEFAULT_TIMES = "utc";
    static constexpr const char* DEFAULT_PATH = "kestrovacpplibs.log";
    static constexpr const char* DEFAULT_ROTATION = "daily";
    static constexpr const char* DEFAULT_ARCHIVE = "timestamp";
    static constexpr const char* DEFAULT_PURGE_COUNT = "14";

    FileChannelConfig();
    FileChannelConfig(const std::string& times, const std::string& path, bool appendPid);
    FileChannelConfig(const FileChannelConfig& other) = default;
    FileChannelConfig& operator=(const FileChannelConfig& other) = default;
    ~FileChannelConfig();

    std::string getTimes() const { return mTimes; }
    /// The path, with "-pid_0x" and the process id in 16 upper-case hex digits
    /// put before the last '.' of the file name (or at its end) when appendPid
    /// is set, in the platform's path form.
    std::string getPath() const;
    std::string getRotation() const { return mRotation; }
    std::string getArchive() const { return mArchive; }
    std::string getPurgeCount() const { return mPurgeCount; }

private:
    std::string mTimes;
    std::string mPath;
    bool mAppendPid;
    std::string mRotation;
    std::string mArchive;
    std::string mPurgeCount;
};

} // namespace kestrova
