#include <platform/EventLogChannel.h>

#include <Poco/AutoPtr.h>
#include <Poco/SyslogChannel.h>

#include <atomic>

namespace platform {

namespace {

/// The product's event log: the local system log, one entry per message,
/// tagged with the event source name.
void writeToSystemLog(const EventLogEntry& entry)
{
    // The system log's tag is process-wide: one writer at a time.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    Poco::AutoPtr<Poco::SyslogChannel> channel(
        new Poco::SyslogChannel(entry.source, Poco::SyslogChannel::SYSLOG_PID,
                                Poco::SyslogChannel::SYSLOG_USER));
    channel->log(Poco::Message(entry.source, entry.text, entry.priority));
    channel->close();
}

std::atomic<EventLogWriter*> gWriter{nullptr};

} // namespace

void setEventLogWriter(EventLogWriter* writer)
{
    gWriter.store(writer);
}

EventLogChannel::EventLogChannel() : EventLogChannel("Application") {}

EventLogChannel::EventLogChannel(const std::string& name) : mName(name), mLogFile("Application") {}

EventLogChannel::~EventLogChannel() = default;

void EventLogChannel::open()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
}

void EventLogChannel::close()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = false;
}

void EventLogChannel::log(const Poco::Message& message)
{
    EventLogEntry entry;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        entry = EventLogEntry{mName, mLogFile, mHost, message.getPriority(), message.getText()};
    }
    if (EventLogWriter* writer = gWriter.load())
        writer->write(entry);
    else
        writeToSystemLog(entry);
}

void EventLogChannel::setProperty(const std::string& name, const std::string& value)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (name == PROP_NAME)
        mName = value;
    else if (name == PROP_HOST || name == PROP_LOGHOST)
        mHost = value;
    else if (name == PROP_LOGFILE)
        mLogFile = value;
    else
        Poco::Channel::setProperty(name, value);
}

std::string EventLogChannel::getProperty(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (name == PROP_NAME)
        return mName;
    if (name == PROP_HOST || name == PROP_LOGHOST)
        return mHost;
    if (name == PROP_LOGFILE)
        return mLogFile;
    return Poco::Channel::getProperty(name);
}

} // namespace platform
