#include <platform/testing/EventLogRecorder.h>

namespace platform::testing {

EventLogRecorder::EventLogRecorder()
{
    setEventLogWriter(this);
}

EventLogRecorder::~EventLogRecorder()
{
    setEventLogWriter(nullptr);
}

void EventLogRecorder::write(const EventLogEntry& entry)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.push_back(entry);
}

std::vector<EventLogEntry> EventLogRecorder::entries() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries;
}

} // namespace platform::testing
