#pragma once

// Guards for tests that run threads of the product: a failed check must end
// the test, never leave it waiting for a thread that cannot end.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <utility>

namespace testing_threads {

/// Runs body on a thread of its own; a body that has not ended within the
/// cap ends the test process, since a hung join cannot be undone.
inline void underWatchdog(unsigned capSeconds, const std::function<void()>& body)
{
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread runner([&body, &done] {
        body();
        done.set_value();
    });
    if (finished.wait_for(std::chrono::seconds(capSeconds)) != std::future_status::ready)
    {
        std::fprintf(stderr, "watchdog: still running after %u s\n", capSeconds);
        std::_Exit(EXIT_FAILURE);
    }
    runner.join();
}

/// Runs an action when the scope ends, also when a failed ASSERT leaves it
/// early: declared after a component, it opens a gate or an event that the
/// component's thread may be held by before the component is stopped.
class AtExit
{
public:
    explicit AtExit(std::function<void()> action) : mAction(std::move(action)) {}
    ~AtExit() { mAction(); }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;

private:
    std::function<void()> mAction;
};

} // namespace testing_threads
