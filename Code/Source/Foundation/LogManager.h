#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/FormattingChannel.h>
#include <Poco/PatternFormatter.h>
#include <Poco/SplitterChannel.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kestrova {

/// The process-wide logging set-up: formatter, formatting channel and
/// splitter, the per-thread trace state and the longest logger name.
/// Created once on first use; thread-safe.
class LogManager
{
public:
    static std::shared_ptr<LogManager> instance();

    Poco::AutoPtr<Poco::PatternFormatter> formatter() const { return mFormatter; }
    Poco::AutoPtr<Poco::SplitterChannel> splitter() const { return mSplitter; }

    bool isThreadIndentationEnabled();
    void setThreadIndentationEnabled(bool enabled);
    std::size_t getIndentation();
    void increaseIndentation();
    void decreaseIndentation();
    void setIndentation(bool enabled);
    /// The width that logger names are padded to; grows with longer names.
    std::size_t updateMaxLoggerNameLength(const std::string& name);

private:
    LogManager();

    struct ThreadState
    {
        std::size_t depth = 0;
        bool indentation = false;
    };
    ThreadState& threadState();

    Poco::AutoPtr<Poco::PatternFormatter> mFormatter;
    Poco::AutoPtr<Poco::FormattingChannel> mFormattingChannel;
    Poco::AutoPtr<Poco::SplitterChannel> mSplitter;
    std::mutex mMutex;
    std::map<unsigned long, ThreadState> mThreads;
    bool mIndentation = false;
    std::size_t mMaxNameLength = 32;
};

} // namespace kestrova
