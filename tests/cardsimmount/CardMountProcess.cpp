#include "CardMountProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

// Generous caps: mounting takes milliseconds, but a sanitizer build and a
// loaded machine may slow it down.
constexpr auto CAP = std::chrono::seconds(20);

int millisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

CardMountProcess::Outcome CardMountProcess::run(const std::vector<std::string>& arguments)
{
    CardMountProcess process(arguments);
    return process.finish();
}

CardMountProcess::CardMountProcess(const std::vector<std::string>& arguments)
{
    start(arguments);
    if (readUntil("\n"))
    {
        const std::string marker = "(mount point ";
        const auto at = mOutput.find(marker);
        if (mOutput.rfind("inserted ", 0) == 0 && at != std::string::npos)
        {
            const auto end = mOutput.find(')', at);
            mMountPoint = mOutput.substr(at + marker.size(), end - at - marker.size());
        }
    }
}

CardMountProcess::~CardMountProcess()
{
    if (mPid > 0)
        finish();
}

void CardMountProcess::start(const std::vector<std::string>& arguments)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    std::vector<std::string> argv{CARDSIM_MOUNT_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    for (std::string& argument : argv)
        raw.push_back(argument.data());
    raw.push_back(nullptr);
    const int error =
        ::posix_spawn(&mPid, CARDSIM_MOUNT_PROGRAM, &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    mOutputFd = pipeFds[0];
    if (error != 0)
    {
        mPid = -1;
        throw std::runtime_error("cannot start " CARDSIM_MOUNT_PROGRAM);
    }
    mPidFd = static_cast<int>(::syscall(SYS_pidfd_open, mPid, 0));
}

bool CardMountProcess::readUntil(const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + CAP;
    while (mOutput.find(text) == std::string::npos)
    {
        pollfd poller{mOutputFd, POLLIN, 0};
        if (::poll(&poller, 1, millisecondsLeft(deadline)) <= 0)
            return false;
        char buffer[512];
        const ssize_t n = ::read(mOutputFd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        mOutput.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

CardMountProcess::Outcome CardMountProcess::pull()
{
    if (mPid > 0)
        ::kill(mPid, SIGTERM);
    return finish();
}

CardMountProcess::Outcome CardMountProcess::finish()
{
    Outcome outcome;
    if (mPid <= 0)
    {
        outcome.output = mOutput;
        return outcome;
    }
    readUntil(std::string(1, '\0'));   // to the end of its output, capped
    pollfd poller{mPidFd, POLLIN, 0};
    if (::poll(&poller, 1, static_cast<int>(std::chrono::milliseconds(CAP).count())) <= 0)
    {
        // Hung: a stuck mount would outlive the test, so take it down.
        ::kill(mPid, SIGKILL);
        if (!mMountPoint.empty())
            ::umount2(mMountPoint.c_str(), MNT_DETACH);
    }
    int status = 0;
    if (::waitpid(mPid, &status, 0) == mPid && WIFEXITED(status))
        outcome.exitCode = WEXITSTATUS(status);
    mPid = -1;
    ::close(mOutputFd);
    ::close(mPidFd);
    outcome.output = mOutput;
    return outcome;
}

