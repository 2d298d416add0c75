#include "LogManager.h"

#include "FileLogChannel.h"
#include "SystemLogChannel.h"

#include <platform/Win32Thread.h>

#include <Poco/ConsoleChannel.h>
#include <Poco/Logger.h>

#include <atomic>

namespace kestrova {

namespace {

// Both are constant-initialised and trivially destructible, so they can be
// read at any time, also while static objects are being destroyed.
std::atomic<bool> gManagerDestroyed{false};
thread_local bool tCreatingManager = false;
std::atomic<std::uint64_t> gMaxLoggerNameLength{32};

const char* const OWN_LOGGER_NAME = "kestrova.Logger";

} // namespace

std::shared_ptr<Logger::Impl::Manager> Logger::Impl::Manager::instance()
{
    // The manager's guards construct loggers, and loggers ask for the
    // manager: answering null on the creating thread breaks that cycle
    // instead of re-entering the static's initialisation.
    if (tCreatingManager || gManagerDestroyed.load(std::memory_order_acquire))
        return nullptr;

    struct Holder
    {
        Holder()
        {
            tCreatingManager = true;
            try
            {
                manager.reset(new Manager());
            }
            catch (...)
            {
                tCreatingManager = false;
                throw;
            }
            tCreatingManager = false;
        }
        ~Holder() { gManagerDestroyed.store(true, std::memory_order_release); }

        std::shared_ptr<Manager> manager;
    };
    static Holder holder;
    return holder.manager;
}

Logger::Impl::Manager::Manager()
    : mOwnLogger(OWN_LOGGER_NAME)
    , mFormatter(new Poco::PatternFormatter(
        "%Y-%m-%d, %H:%M:%S.%i, %[ALIGNED_TID], %[PADDED_LOGGERNAME], %[LOGLEVEL], %t, %[SOURCE_FILE]"))
    , mFormattingChannel(new Poco::FormattingChannel(mFormatter))
    , mSplitter(new Poco::SplitterChannel())
    , mTaps(new Poco::SplitterChannel())
    , mFileOutage(std::make_shared<FileLogChannel::Outage>())
{
    mTaps->addChannel(mSplitter);
    mFormattingChannel->setChannel(mTaps);
    // Loggers made before this point (by the guards above, or by another
    // thread) must write into the pipeline too, not only those made later.
    Poco::Logger::root();
    Poco::Logger::setChannel("", mFormattingChannel);
}

Logger::Impl::Manager::~Manager() = default;

template <typename Change>
void Logger::Impl::Manager::changeThreadLogConfig(Change change)
{
    auto session = mThreadLogConfigs.exclusiveSession();
    change(session->value()[GetCurrentThreadId()]);
}

bool Logger::Impl::Manager::isThreadIndentationEnabled()
{
    const DWORD tid = GetCurrentThreadId();
    {
        auto session = mThreadLogConfigs.sharedSession();
        const auto found = session->value().find(tid);
        if (found != session->value().end())
            return found->second.indentation;
    }
    changeThreadLogConfig([](ThreadLogConfig&) {});
    return false;
}

void Logger::Impl::Manager::setThreadIndentationEnabled(bool enabled)
{
    changeThreadLogConfig([enabled](ThreadLogConfig& config) { config.indentation = enabled; });
}

std::size_t Logger::Impl::Manager::getIndentation()
{
    const DWORD tid = GetCurrentThreadId();
    bool known = false;
    ThreadLogConfig config;
    {
        auto session = mThreadLogConfigs.sharedSession();
        const auto found = session->value().find(tid);
        if (found != session->value().end())
        {
            known = true;
            config.depth = found->second.depth;
            config.indentation = found->second.indentation;
        }
    }
    if (!known)
    {
        changeThreadLogConfig([](ThreadLogConfig&) {});
        return 0;
    }
    if (config.indentation || mLogConfig.sharedSession()->value().indentation)
        return static_cast<std::size_t>(config.depth);
    return 0;
}

void Logger::Impl::Manager::increaseIndentation()
{
    changeThreadLogConfig([](ThreadLogConfig& config) { ++config.depth; });
}

void Logger::Impl::Manager::decreaseIndentation()
{
    changeThreadLogConfig([](ThreadLogConfig& config) {
        if (config.depth > 0)
            --config.depth;
    });
}

std::atomic<std::uint64_t>& Logger::Impl::Manager::maxLoggerNameLength()
{
    return gMaxLoggerNameLength;
}

std::size_t Logger::Impl::Manager::updateMaxLoggerNameLength(const std::string& name)
{
    return static_cast<std::size_t>(detail::raiseAtomically(gMaxLoggerNameLength, name.size()));
}

std::optional<Poco::Message> Logger::Impl::Manager::ownLine(const SourceLocation& where,
                                                            const std::string& text, int priority)
{
    if (!mOwnLogger.is(priority))
        return std::nullopt;
    Poco::Message message = mOwnLogger.createMessage(*this, where, text, 0, priority);
    std::string line;
    mFormatter->format(message, line);
    message.setText(line);
    return message;
}

void Logger::Impl::Manager::removeChannels()
{
    mSplitter->close();
}

void Logger::Impl::Manager::addFileChannel()
{
    Poco::AutoPtr<FileLogChannel> channel(new FileLogChannel(mFileOutage));
    {
        auto session = mFileChannelConfig.sharedSession();
        const FileChannelConfig& config = session->value();
        const std::pair<const char*, std::string> properties[] = {
            {"rotation", config.getRotation()},
            {"archive", config.getArchive()},
            {"purgeCount", config.getPurgeCount()},
            {"times", config.getTimes()},
            {"path", config.getPath()},
        };
        for (const auto& [property, value] : properties)
            if (!value.empty())
                channel->setProperty(property, value);
    }
    mSplitter->addChannel(channel);
}

void Logger::Impl::Manager::addSystemLogChannel()
{
    mSplitter->addChannel(new SystemLogChannel());
}

void Logger::Impl::Manager::addConsoleChannel()
{
    mSplitter->addChannel(new Poco::ConsoleChannel());
}

} // namespace kestrova
