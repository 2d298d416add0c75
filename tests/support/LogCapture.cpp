#include "support/LogCapture.h"

#include <Foundation/LogManager.h>

#include <kestrova/Logger.h>

#include <Poco/Message.h>

#include <regex>
#include <sstream>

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
