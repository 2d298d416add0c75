#pragma once

#include <platform/EventLogChannel.h>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

namespace kestrova {

/// The event log output: reports every message at Warning or more severe
/// under an event source named after the logger that wrote it, and drops the
/// others, whatever the levels let through: the event log is for what an
/// administrator must see, the log file for the rest.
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
