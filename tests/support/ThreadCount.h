#pragma once

// Counting the threads that a test started, to check that a component ends
// every thread it started.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace testing_threads {

/// The ids of this process's threads right now.
inline std::set<std::string> threadIds()
{
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}

/// The threads started since it was built, for a check that a component
/// ends every thread it started. The process's own count would not do: a
/// thread that an earlier test (or the component's predecessor) joined or
/// let go may still be listed when the count is read and be gone a moment
/// later, so that the count ends below it and the check fails under load.
class NewThreads
{
public:
    /// A sanitizer may start a helper thread of its own with the process's
    /// first new thread: one thread is started and joined first.
    NewThreads()
    {
        std::thread([] {}).join();
        mBefore = threadIds();
    }

    /// How many threads there are now that were not there before.
    std::size_t count() const
    {
        std::size_t count = 0;
        for (const std::string& id : threadIds())
            if (mBefore.count(id) == 0)
                ++count;
        return count;
    }

    /// Waits (at most capMs of real time) until there are exactly n new
    /// threads and returns the last number: a joined thread may stay listed
    /// for a moment after the join has returned.
    std::size_t waitForCount(std::size_t n, unsigned capMs = 5000) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(capMs);
        std::size_t now = count();
        while (now != n && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::yield();
            now = count();
        }
        return now;
    }

private:
    std::set<std::string> mBefore;
};

} // namespace testing_threads
