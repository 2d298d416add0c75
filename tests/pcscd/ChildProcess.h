#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace pcscd_testing {

/// Generous caps: starting a daemon takes a second, but a sanitizer build
/// on a loaded machine may be many times slower.
constexpr std::chrono::seconds CAP{30};

/// A program that a test runs as a child process. A thread of this object
/// reads its standard output and standard error (one pipe) into output();
/// every wait is capped. The program gets a death signal of its own choice
/// should the test process die first. The destructor stops a program still
/// running with its stop signal, and kills it when it does not end in time.
class ChildProcess
{
public:
    struct Options
    {
        std::vector<std::string> arguments;                        // the program first
        std::map<std::string, std::optional<std::string>> environment; // changes; nullopt unsets
        int stopSignal = 15;                                       // SIGTERM
    };

    /// std::runtime_error when the program cannot be started.
    explicit ChildProcess(Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return mPid; }
    std::string output() const;
    /// Whether every process that held the output (the program and what it
    /// started) has closed it.
    bool outputClosed() const;

    /// Waits until the output holds text at or after position from; the
    /// position just after it, or std::string::npos when the program closed
    /// its output or the cap passed first.
    std::size_t waitForOutput(const std::string& text, std::size_t from = 0,
                              std::chrono::milliseconds cap = CAP) const;

    /// Sends the signal and waits for the program to end. Its exit status,
    /// 128 + the signal's number when a signal ended it, or nullopt when it
    /// did not end within the cap (it is killed then).
    std::optional<int> stop(int signal, std::chrono::milliseconds cap = CAP);
    std::optional<int> stop() { return stop(mOptions.stopSignal); }

    void signal(int signal) const;
    /// Waits at most the time for the program to end: its status as stop()
    /// gives it, nullopt while it runs. Once it has ended, output() holds
    /// all it wrote (unless a program it started keeps its output open for
    /// longer than the cap).
    std::optional<int> waitForEnd(std::chrono::milliseconds time);
    /// Kills the program and waits for it.
    void kill();

private:
    void readOutput();

    const Options mOptions;
    pid_t mPid = -1;
    int mPidFd = -1;
    int mOutputFd = -1;
    std::optional<int> mStatus;
    std::thread mReader;

    mutable std::mutex mMutex; // guards what follows
    mutable std::condition_variable mChanged;
    std::string mOutput;
    bool mOutputClosed = false;
};

} // namespace pcscd_testing
