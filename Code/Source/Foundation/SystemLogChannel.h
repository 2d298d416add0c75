#pragma once

#include <platform/EventLogChannel.h>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

namespace kestrova {

/// The event log output: reports every message under an event source named
/// after the logger that wrote it.
class SystemLogChannel : public Poco::Channel
{
public:
    SystemLogChannel();

    void log(const Poco::Message& message) override;

protected:
    ~SystemLogChannel() override;

private:
    Poco::AutoPtr<platform::EventLogChannel> mEventLogChannel;
};

} // namespace kestrova
