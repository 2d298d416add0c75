#pragma once

#include <cstdint>
#include <memory>

namespace kestrova {

/// Notices a system sleep (standby, hibernation) without any power
/// notification: a task of its own ticks once per period (2 s) on the wall
/// clock, and a tick that comes 250 ms or more late means the machine was not
/// running in between. Owners ask standByDetected() whenever they want to
/// know whether a sleep happened since they last asked. Thread-safe.
///
/// Threads: building it starts its service pool's one thread; start() adds
/// the detector task's pool of 4 idle callback threads; stop() ends them
/// again; destruction ends the service thread.
class StandbyDetector
{
public:
    class Impl;

    /// Told after a detected sleep, on a callback thread.
    class Observer
    {
    public:
        virtual ~Observer() = default;
        virtual void onStandby() = 0;
    };

    static constexpr std::int64_t PERIOD_MICROSECONDS = 2000000;
    static constexpr std::int64_t SLEEP_STEP_MICROSECONDS = 100000;
    /// A tick this much later than the period counts as a sleep.
    static constexpr std::int64_t LATE_MARGIN_MICROSECONDS = 250000;

    StandbyDetector();
    ~StandbyDetector();
    StandbyDetector(const StandbyDetector&) = delete;
    StandbyDetector& operator=(const StandbyDetector&) = delete;

    /// Starts detection; does nothing while it runs already.
    void start();
    /// Stops detection and waits until the detector task has ended. Wakes
    /// any caller of standByDetected that waits for a tick.
    void stop();
    /// True when a sleep was recorded since the previous call or since
    /// start(); forgets it. A caller that finds the tick overdue waits (at
    /// most a period, the margin and a sleep step, in sleep steps) until the
    /// task has recorded the sleep. InvalidStateException "standby detection
    /// not started" when detection is not running.
    bool standByDetected();

private:
    std::unique_ptr<Impl> mImpl;
};

} // namespace kestrova
