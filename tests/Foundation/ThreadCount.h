#pragma once

// Counting the process's threads, to check that a component ends every
// thread it started.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace testing_threads {

/// The number of threads of this process right now.
inline std::size_t threadCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

/// Polls the count (at most capMs of real time) until it is n and returns
/// the last value.
template <typename Count>
std::size_t waitForCount(Count count, std::size_t n, unsigned capMs)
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

/// Waits (at most capMs of real time) until the process has exactly n
/// threads and returns the last count. A joined thread may stay listed for
/// a moment after the join has returned, so the count is polled.
inline std::size_t waitForThreadCount(std::size_t n, unsigned capMs = 5000)
{
    return waitForCount(threadCount, n, capMs);
}

/// The thread count to compare with once a component's threads are gone.
/// A sanitizer may start a helper thread of its own with the process's
/// first new thread: one thread is started and joined first, so that such a
/// helper is counted here already.
inline std::size_t baselineThreadCount()
{
    const std::size_t before = threadCount();
    std::thread([] {}).join();
    return waitForThreadCount(before, 200);
}

/// The ids of this process's threads right now.
inline std::set<std::string> threadIds()
{
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}

/// The threads started since it was built, for a check that a component
/// ends every thread it started. Unlike a count, it does not mind threads
/// that were there before and end meanwhile: a thread that an earlier test
/// (or the component's predecessor) joined may stay listed for a moment.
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
        return testing_threads::waitForCount([this] { return count(); }, n, capMs);
    }

private:
    std::set<std::string> mBefore;
};

} // namespace testing_threads
