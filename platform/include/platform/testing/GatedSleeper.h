#pragma once

// Test control: a process-wide sleeper whose sleeps end only when the test
// lets them.

#include <platform/Win32Time.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace platform::testing {

/// While it lives, every thread without a sleeper of its own sleeps here: a
/// call of Sleep() blocks until the test releases it (or the gate is opened
/// for good). The destructor opens the gate, waits for the blocked sleeps to
/// leave and restores the real sleeper. A gate made for chosen threads
/// alone (THREAD_SLEEPER) is never the process's sleeper; each of those
/// threads makes it its own (setThreadSleeper).
class GatedSleeper : public Sleeper
{
public:
    enum Use { PROCESS_SLEEPER, THREAD_SLEEPER };

    explicit GatedSleeper(Use use = PROCESS_SLEEPER);
    ~GatedSleeper() override;
    GatedSleeper(const GatedSleeper&) = delete;
    GatedSleeper& operator=(const GatedSleeper&) = delete;

    void sleep(DWORD milliseconds) override;

    /// Waits (at most timeoutMs of real time) until n sleeps are blocked;
    /// false when they were not.
    bool waitForSleepers(std::size_t n, unsigned timeoutMs = 5000);
    /// Lets up to n blocked or future sleeps end.
    void release(std::size_t n = 1);
    /// Lets every sleep end from now on.
    void open();
    /// The milliseconds asked for by every sleep so far, in call order.
    std::vector<DWORD> requests() const;
    std::size_t blocked() const;

private:
    const Use mUse;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::size_t mBlocked = 0;
    std::size_t mPermits = 0;
    bool mOpen = false;
    std::vector<DWORD> mRequests;
};

} // namespace platform::testing
