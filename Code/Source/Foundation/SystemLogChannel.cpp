#include "SystemLogChannel.h"

namespace kestrova {

SystemLogChannel::SystemLogChannel() : mEventLogChannel(new platform::EventLogChannel("name")) {}

SystemLogChannel::~SystemLogChannel() = default;

void SystemLogChannel::log(const Poco::Message& message)
{
    if (message.getPriority() > Poco::Message::PRIO_WARNING)
        return;
    // The source name is fixed when the event log is opened: close it so that
    // the next entry opens it under the new name.
    mEventLogChannel->setProperty(platform::EventLogChannel::PROP_NAME, message.getSource());
    mEventLogChannel->close();
    mEventLogChannel->log(message);
}

} // namespace kestrova
