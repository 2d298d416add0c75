#pragma once

#include "FileLogChannel.h"
#include "LoggerImpl.h"

#include <kestrova/ConcurrentMap.h>
#include <kestrova/ConcurrentObject.h>

#include <platform/Win32Types.h>

#include <Poco/AutoPtr.h>
#include <Poco/FormattingChannel.h>
#include <Poco/PatternFormatter.h>
#include <Poco/SplitterChannel.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kestrova {

/// The process-wide logging set-up: the pattern formatter and the pipeline
/// behind the root logger, the per-logger levels, the file settings, the
/// indentation switch, the per-thread trace state (keyed by the operating
/// system's thread id) and the longest logger name. One instance, created on
/// first use; every shared value sits in its own guard, but for the name
/// width, a lock-free number that outlives the manager.
///
/// Pipeline: root logger -> formatting channel -> taps. The first tap is the
/// splitter of the outputs that setChannels replaces; further taps (test
/// captures) stay when the outputs change.
class Logger::Impl::Manager
{
public:
    struct LogConfig
    {
        bool indentation = false;
    };

    struct ThreadLogConfig
    {
        std::uint64_t depth = 0;
        bool indentation = false;
        std::list<std::string> texts;
    };

    using LevelMap = std::map<std::string, int>;

    /// The one manager; created once even when threads race for it. Null on
    /// the thread that is creating it (the guards it builds hold loggers of
    /// their own) and after it was destroyed at the process's exit: callers
    /// then skip their work.
    static std::shared_ptr<Manager> instance();

    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    ~Manager();

    Poco::AutoPtr<Poco::PatternFormatter> formatter() const { return mFormatter; }
    /// The outputs.
    Poco::AutoPtr<Poco::SplitterChannel> splitter() const { return mSplitter; }
    /// Receivers of every formatted line besides the outputs.
    Poco::AutoPtr<Poco::SplitterChannel> taps() const { return mTaps; }

    const ConcurrentObject<LevelMap>& levels() const { return mLevels; }
    const ConcurrentObject<FileChannelConfig>& fileChannelConfig() const { return mFileChannelConfig; }
    const ConcurrentObject<LogConfig>& logConfig() const { return mLogConfig; }
    const ConcurrentMap<DWORD, ThreadLogConfig>& threadLogConfigs() const { return mThreadLogConfigs; }

    // On the calling thread's entry, created with its defaults when missing.
    bool isThreadIndentationEnabled();
    void setThreadIndentationEnabled(bool enabled);
    /// The depth when the thread's flag or the global switch is on, else 0.
    std::size_t getIndentation();
    void increaseIndentation();
    void decreaseIndentation();

    /// The width that logger names are padded to: the longest name seen,
    /// at least 32. Constant-initialised and never destroyed, so loggers reach
    /// it at any time, also on their disabled path (which may not lock or
    /// allocate) and while static objects are being destroyed.
    static std::atomic<std::uint64_t>& maxLoggerNameLength();
    /// Widens the name column to the name; returns the width now in force.
    static std::size_t updateMaxLoggerNameLength(const std::string& name);

    /// A line of the logging set-up's own logger "kestrova.Logger", formatted
    /// as the outputs receive it, for the outputs to write about themselves
    /// (they cannot log through the pipeline that is calling them); nullopt
    /// when that logger does not admit the priority. Takes no lock: outputs
    /// call it under their own.
    std::optional<Poco::Message> ownLine(const SourceLocation& where, const std::string& text,
                                         int priority);

    void removeChannels();
    /// POCO exceptions for settings the file channel rejects. Every file
    /// output shares one outage record.
    void addFileChannel();
    void addSystemLogChannel();
    void addConsoleChannel();

private:
    Manager();

    template <typename Change>
    void changeThreadLogConfig(Change change);

    // Made once here: looking the logger up in POCO's registry takes the
    // registry's lock, which POCO holds while it releases a pipeline (and so
    // takes the outputs' locks); an output asking for it under its own lock
    // would take the two in the opposite order.
    const Impl mOwnLogger;
    Poco::AutoPtr<Poco::PatternFormatter> mFormatter;
    Poco::AutoPtr<Poco::FormattingChannel> mFormattingChannel;
    Poco::AutoPtr<Poco::SplitterChannel> mSplitter;
    Poco::AutoPtr<Poco::SplitterChannel> mTaps;
    ConcurrentObject<LevelMap> mLevels;
    ConcurrentObject<FileChannelConfig> mFileChannelConfig;
    ConcurrentObject<LogConfig> mLogConfig;
    ConcurrentMap<DWORD, ThreadLogConfig> mThreadLogConfigs;
    std::shared_ptr<FileLogChannel::Outage> mFileOutage;
};

} // namespace kestrova
