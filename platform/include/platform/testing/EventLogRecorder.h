#pragma once

// Test control: catches event-log entries in memory.

#include <platform/EventLogChannel.h>

#include <mutex>
#include <vector>

namespace platform::testing {

/// While it lives, every event-log entry of the process is recorded here
/// instead of reaching the system log; its destructor restores the system log.
class EventLogRecorder : public EventLogWriter
{
public:
    EventLogRecorder();
    ~EventLogRecorder() override;
    EventLogRecorder(const EventLogRecorder&) = delete;
    EventLogRecorder& operator=(const EventLogRecorder&) = delete;

    void write(const EventLogEntry& entry) override;
    std::vector<EventLogEntry> entries() const;

private:
    mutable std::mutex mMutex;
    std::vector<EventLogEntry> mEntries;
};

} // namespace platform::testing
