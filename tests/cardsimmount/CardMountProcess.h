#pragma once

#include "support/MountTable.h"

#include <string>
#include <sys/types.h>
#include <vector>

/// The card mount program run as a child process. Its standard output comes
/// through a pipe; every wait on it is capped in time, so a program that
/// hangs fails the test instead of stalling it. The destructor pulls a card
/// still inserted and, failing that, kills the program.
class CardMountProcess
{
public:
    /// The program's outcome when it ran to its end.
    struct Outcome
    {
        int exitCode = -1;   // -1: it did not end in time, or by a signal
        std::string output;  // standard output and standard error
    };

    /// Runs the program with the arguments to its end.
    static Outcome run(const std::vector<std::string>& arguments);

    /// Starts the program and waits until it reports the card inserted or ends.
    explicit CardMountProcess(const std::vector<std::string>& arguments);
    ~CardMountProcess();
    CardMountProcess(const CardMountProcess&) = delete;
    CardMountProcess& operator=(const CardMountProcess&) = delete;

    bool inserted() const { return !mMountPoint.empty(); }
    /// Where the card's file system is mounted, as the program reported it.
    const std::string& mountPoint() const { return mMountPoint; }
    /// Everything the program wrote so far.
    const std::string& output() const { return mOutput; }

    /// Pulls the card with SIGTERM and waits for the program to end.
    Outcome pull();

private:
    void start(const std::vector<std::string>& arguments);
    /// Reads output until the text appears or the program closes its end.
    bool readUntil(const std::string& text);
    Outcome finish();

    pid_t mPid = -1;
    int mOutputFd = -1;
    int mPidFd = -1;
    std::string mOutput;
    std::string mMountPoint;
};

