#pragma once

// A log output that fails, as one on a full disk does, for every line that
// holds a chosen text; every other line it takes and drops.

#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/Message.h>

#include <mutex>
#include <string>

class FailingChannel : public Poco::Channel
{
public:
    /// An empty text lets every line through.
    void failOn(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mText = text;
    }
    void log(const Poco::Message& message) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mText.empty() && message.getText().find(mText) != std::string::npos)
            throw Poco::WriteFileException("disk full");
    }

private:
    std::mutex mMutex;
    std::string mText;
};
