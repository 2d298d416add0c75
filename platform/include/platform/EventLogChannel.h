#pragma once

// The platform's event log as a POCO channel. Entries go to the system log;
// tests catch them in memory instead (platform/testing/EventLogRecorder.h).

#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <mutex>
#include <string>

namespace platform {

/// One entry of the event log.
struct EventLogEntry
{
    std::string source;   // the event source name
    std::string logFile;  // the log the entry belongs to, "Application" by default
    std::string host;     // the machine that keeps the log, empty for this one
    Poco::Message::Priority priority;
    std::string text;
};

/// Where event-log entries end up.
class EventLogWriter
{
public:
    virtual ~EventLogWriter() = default;
    virtual void write(const EventLogEntry& entry) = 0;
};

/// Seam: a null pointer restores the system log. The caller keeps ownership
/// and unsets its writer before destroying it.
void setEventLogWriter(EventLogWriter* writer);

/// A channel into the event log with the properties "name" (event source),
/// "host" or its alias "loghost" (the log's machine) and "logfile" (the log).
/// Opens on the first entry after close(). Thread-safe.
class EventLogChannel : public Poco::Channel
{
public:
    // Constant-initialised, so usable from other static initialisers.
    static constexpr const char* PROP_NAME = "name";
    static constexpr const char* PROP_HOST = "host";
    static constexpr const char* PROP_LOGHOST = "loghost";
    static constexpr const char* PROP_LOGFILE = "logfile";

    EventLogChannel();
    explicit EventLogChannel(const std::string& name);

    void open() override;
    void close() override;
    void log(const Poco::Message& message) override;
    /// Poco::PropertyNotSupportedException for any other property.
    void setProperty(const std::string& name, const std::string& value) override;
    std::string getProperty(const std::string& name) const override;

protected:
    ~EventLogChannel() override;

private:
    mutable std::mutex mMutex;
    std::string mName;
    std::string mHost;
    std::string mLogFile;
    bool mOpen = false;
};

} // namespace platform
