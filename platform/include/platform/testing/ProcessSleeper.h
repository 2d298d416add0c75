#pragma once

// Test control: making a sleeper of the test's the process's sleeper, safely
// for every thread that may call Sleep() meanwhile.

#include <platform/Win32Time.h>

#include <cstddef>
#include <functional>

namespace platform::testing {

/// While it lives, the sleeps of every thread without a sleeper of its own go
/// to the given sleeper. Make it only once that sleeper is whole (at the end
/// of the constructor of its most-derived class, which is best final) and
/// end it before any part of the sleeper goes (at the start of that class's
/// destructor, after letting held sleeps end): another thread may call
/// Sleep() at any moment, a standby detector left running by an earlier test
/// too. The end waits until every sleep handed to the sleeper has returned.
/// Installations nest: the latest one still alive takes the sleeps; when the
/// last one ends, the real sleeper is back. Thread-safe; not copied.
class ProcessSleeperInstallation
{
public:
    /// endWaits, when given, is called each time the end finds sleeps still
    /// inside the sleeper and waits for them, under the lock that every
    /// installation shares: it may set an event, not sleep or install. A test
    /// of the end steps with it.
    explicit ProcessSleeperInstallation(Sleeper& sleeper, std::function<void()> endWaits = nullptr);
    ~ProcessSleeperInstallation();
    ProcessSleeperInstallation(const ProcessSleeperInstallation&) = delete;
    ProcessSleeperInstallation& operator=(const ProcessSleeperInstallation&) = delete;

private:
    friend class ProcessSleeperForwarder;

    Sleeper& mSleeper;
    const std::function<void()> mEndWaits;
    /// Sleeps handed to mSleeper that have not returned; guarded by the
    /// forwarder's lock.
    std::size_t mCallsInside = 0;
};

} // namespace platform::testing
