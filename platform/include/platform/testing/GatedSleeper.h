#pragma once

// Test control: a sleeper whose sleeps end only when the test lets them,
// for the whole process or for chosen threads.

#include <platform/Win32Time.h>
#include <platform/testing/ProcessSleeper.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace platform::testing {

/// The gate: a call of sleep() blocks until the test releases it (or the
/// gate is opened for good). It never makes itself a sleeper: a thread
/// makes it its own (setThreadSleeper), or GatedSleeperOf makes it the
/// process's once it is whole. The destructor opens the gate and waits for
/// the blocked sleeps to leave. Thread-safe.
class SleepGate : public Sleeper
{
public:
    enum Use { PROCESS_SLEEPER, THREAD_SLEEPER };

    SleepGate() = default;
    ~SleepGate() override;
    SleepGate(const SleepGate&) = delete;
    SleepGate& operator=(const SleepGate&) = delete;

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
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::size_t mBlocked = 0;
    std::size_t mPermits = 0;
    bool mOpen = false;
    std::vector<DWORD> mRequests;
};

/// A gate of kind GATE (SleepGate or a class made from it), made whole
/// before it becomes the process's sleeper (PROCESS_SLEEPER), and no longer
/// the process's sleeper, with its gate open and no sleep left inside it,
/// before any part of it goes. A gate made for chosen threads alone
/// (THREAD_SLEEPER) is never the process's sleeper; each of those threads
/// makes it its own (setThreadSleeper). The arguments after the use go to
/// GATE's constructor.
template <class GATE>
class GatedSleeperOf final : public GATE
{
public:
    template <class... Args>
    explicit GatedSleeperOf(SleepGate::Use use = SleepGate::PROCESS_SLEEPER, Args&&... args)
        : GATE(std::forward<Args>(args)...)
    {
        if (use == SleepGate::PROCESS_SLEEPER)
            mInstallation.emplace(*this);
    }
    ~GatedSleeperOf() override
    {
        this->open();
        mInstallation.reset();
    }

private:
    std::optional<ProcessSleeperInstallation> mInstallation;
};

/// While it lives, every thread without a sleeper of its own sleeps at its
/// gate (or only the threads that make it theirs, for THREAD_SLEEPER).
using GatedSleeper = GatedSleeperOf<SleepGate>;

} // namespace platform::testing
