#include "LogManager.h"

#include <platform/Win32Thread.h>

#include <Poco/Logger.h>

namespace kestrova {

std::shared_ptr<LogManager> LogManager::instance()
{
    static const std::shared_ptr<LogManager> manager(new LogManager());
    return manager;
}

LogManager::LogManager()
    : mFormatter(new Poco::PatternFormatter(
        "%Y-%m-%d, %H:%M:%S.%i, %[ALIGNED_TID], %[PADDED_LOGGERNAME], %[LOGLEVEL], %t, %[SOURCE_FILE]"))
    , mFormattingChannel(new Poco::FormattingChannel(mFormatter))
    , mSplitter(new Poco::SplitterChannel())
{
    mFormattingChannel->setChannel(mSplitter);
    Poco::Logger::root().setChannel(mFormattingChannel);
}

LogManager::ThreadState& LogManager::threadState()
{
    return mThreads[GetCurrentThreadId()];
}

bool LogManager::isThreadIndentationEnabled()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return threadState().indentation;
}

void LogManager::setThreadIndentationEnabled(bool enabled)
{
    std::lock_guard<std::mutex> lock(mMutex);
    threadState().indentation = enabled;
}

std::size_t LogManager::getIndentation()
{
    std::lock_guard<std::mutex> lock(mMutex);
    const ThreadState& state = threadState();
    return (state.indentation || mIndentation) ? state.depth : 0;
}

void LogManager::increaseIndentation()
{
    std::lock_guard<std::mutex> lock(mMutex);
    ++threadState().depth;
}

void LogManager::decreaseIndentation()
{
    std::lock_guard<std::mutex> lock(mMutex);
    ThreadState& state = threadState();
    if (state.depth > 0)
        --state.depth;
}

void LogManager::setIndentation(bool enabled)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mIndentation = enabled;
}

std::size_t LogManager::updateMaxLoggerNameLength(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (name.size() > mMaxNameLength)
        mMaxNameLength = name.size();
    return mMaxNameLength;
}

} // namespace kestrova
