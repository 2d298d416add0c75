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
        std::lock_guard<std::mutex> lock(mMutex);
        std::istringstream text(message.getText());
        std::string line;
        while (std::getline(text, line))
            mLines.push_back(line);
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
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
