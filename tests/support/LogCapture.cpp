#include "support/LogCapture.h"

#include <Foundation/LogManager.h>

#include <kestrova/Logger.h>

#include <platform/Win32Thread.h>

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

namespace {

// The name column's width before the first line: the longest name padded to
// is at least this long.
constexpr std::uint64_t NARROWEST_NAME_COLUMN = 32;

} // namespace

struct LoggingStateGuard::Saved
{
    using Manager = kestrova::Logger::Impl::Manager;

    std::map<std::string, int> pocoLevels;   // every logger's, by name; "" is the root
    Manager::LevelMap loggerLevels;
    bool indentation = false;
    kestrova::Logger::FileChannelConfig fileChannelConfig;
    std::optional<Manager::ThreadLogConfig> thread;   // the calling thread's, if it had one
    std::uint64_t nameWidth = NARROWEST_NAME_COLUMN;
    bool outputs = false;

    /// The level a logger made now would take: that of its nearest saved
    /// ancestor by dotted name, else the root's.
    int inheritedLevel(std::string name) const
    {
        for (;;)
        {
            const auto found = pocoLevels.find(name);
            if (found != pocoLevels.end())
                return found->second;
            const std::size_t dot = name.rfind('.');
            if (dot == std::string::npos)
                break;
            name.resize(dot);
        }
        const auto root = pocoLevels.find("");
        return root != pocoLevels.end() ? root->second : Poco::Message::PRIO_INFORMATION;
    }
};

LoggingStateGuard::LoggingStateGuard() : mSaved(std::make_unique<Saved>())
{
    const std::shared_ptr<Saved::Manager> manager = Saved::Manager::instance();
    Poco::Logger::root();   // made by the manager too; here also when there is none
    std::vector<std::string> names;
    Poco::Logger::names(names);
    for (const std::string& name : names)
        mSaved->pocoLevels[name] = Poco::Logger::get(name).getLevel();
    mSaved->nameWidth = Saved::Manager::maxLoggerNameLength().load();
    if (!manager)
        return;
    mSaved->loggerLevels = manager->levels().sharedSession()->value();
    mSaved->indentation = manager->logConfig().sharedSession()->value().indentation;
    mSaved->fileChannelConfig = manager->fileChannelConfig().sharedSession()->value();
    {
        auto session = manager->threadLogConfigs().sharedSession();
        const auto found = session->value().find(GetCurrentThreadId());
        if (found != session->value().end())
            mSaved->thread = found->second;
    }
    mSaved->outputs = manager->splitter()->count() > 0;
}

LoggingStateGuard::~LoggingStateGuard()
{
    const std::shared_ptr<Saved::Manager> manager = Saved::Manager::instance();
    if (manager)
    {
        if (!mSaved->outputs)
            manager->removeChannels();
        manager->levels().exclusiveSession()->value() = mSaved->loggerLevels;
        manager->logConfig().exclusiveSession()->value().indentation = mSaved->indentation;
        manager->fileChannelConfig().exclusiveSession()->value() = mSaved->fileChannelConfig;
        auto session = manager->threadLogConfigs().exclusiveSession();
        if (mSaved->thread)
            session->value()[GetCurrentThreadId()] = *mSaved->thread;
        else
            session->value().erase(GetCurrentThreadId());
    }
    std::vector<std::string> names;
    Poco::Logger::names(names);
    for (const std::string& name : names)
        Poco::Logger::get(name).setLevel(mSaved->inheritedLevel(name));
    Saved::Manager::maxLoggerNameLength().store(mSaved->nameWidth);
}

void LoggingStateGuard::narrowNameColumn()
{
    kestrova::Logger::Impl::Manager::maxLoggerNameLength().store(NARROWEST_NAME_COLUMN);
}

class LogCapture::Channel : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override
    {
        // Logging is synchronous: this runs on the thread that logged.
        const std::thread::id thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> lock(mMutex);
        std::istringstream text(message.getText());
        std::string line;
        while (std::getline(text, line))
        {
            mLines.push_back(line);
            mThreads.push_back(thread);
        }
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

    std::vector<std::string> linesOf(std::thread::id thread) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> found;
        for (std::size_t i = 0; i < mLines.size(); ++i)
            if (mThreads[i] == thread)
                found.push_back(mLines[i]);
        return found;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
        mThreads.clear();
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
    std::vector<std::thread::id> mThreads; // the thread of each line
};

LogCapture::LogCapture() : mChannel(new Channel())
{
    kestrova::Logger::Impl::Manager::instance()->taps()->addChannel(mChannel);
}

LogCapture::LogCapture(int level) : LogCapture()
{
    kestrova::Logger::setLevel(level);
}

LogCapture::~LogCapture()
{
    kestrova::Logger::Impl::Manager::instance()->taps()->removeChannel(mChannel);
}

std::vector<std::string> LogCapture::lines() const
{
    return mChannel->lines();
}

std::vector<std::string> LogCapture::linesOf(std::thread::id thread) const
{
    return mChannel->linesOf(thread);
}

std::vector<std::string> LogCapture::texts() const
{
    // date, time, thread, logger, level, TEXT, source: the text may itself
    // hold ", ", so it is what lies between the level and the last field.
    static const std::regex LINE("^[^,]*, [^,]*, [^,]*, [^,]*, [^,]*, (.*), [^,]*$");
    std::vector<std::string> texts;
    for (const std::string& line : lines())
    {
        std::smatch match;
        if (std::regex_match(line, match, LINE))
            texts.push_back(match[1]);
    }
    return texts;
}

bool LogCapture::contains(const std::string& text) const
{
    for (const std::string& line : lines())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

void LogCapture::clear()
{
    mChannel->clear();
}
