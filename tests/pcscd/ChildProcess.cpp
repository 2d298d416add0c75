#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace pcscd_testing {

namespace {

int millisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string text = *entry;
        if (changes.count(text.substr(0, text.find('='))) == 0)
            result.push_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value)
            result.push_back(name + "=" + *value);
    return result;
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

ChildProcess::ChildProcess(Options options) : mOptions(std::move(options))
{
    if (mOptions.arguments.empty())
        throw std::runtime_error("no program to run");
    // Everything the child needs is made before the fork: after it, the
    // child of a process with threads may only make plain system calls.
    std::vector<std::string> arguments = mOptions.arguments;
    std::vector<std::string> environment = environmentWith(mOptions.environment);
    const std::vector<char*> argv = pointers(arguments);
    const std::vector<char*> envp = pointers(environment);
    const pid_t parent = ::getpid();

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    mPid = ::fork();
    if (mPid < 0)
    {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        throw std::runtime_error("cannot fork");
    }
    if (mPid == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, mOptions.stopSignal);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        static const char message[] = "cannot run the program\n";
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    mOutputFd = pipeFds[0];
    mPidFd = static_cast<int>(::syscall(SYS_pidfd_open, mPid, 0));
    mReader = std::thread([this] { readOutput(); });
}

ChildProcess::~ChildProcess()
{
    if (!mStatus)
        stop();
    if (mReader.joinable())
        mReader.join();
    ::close(mOutputFd);
    if (mPidFd >= 0)
        ::close(mPidFd);
}

void ChildProcess::readOutput()
{
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read(mOutputFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        std::lock_guard<std::mutex> lock(mMutex);
        if (n <= 0)
        {
            mOutputClosed = true;
            mChanged.notify_all();
            return;
        }
        mOutput.append(buffer, static_cast<std::size_t>(n));
        mChanged.notify_all();
    }
}

std::string ChildProcess::output() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mOutput;
}

bool ChildProcess::outputClosed() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mOutputClosed;
}

std::size_t ChildProcess::waitForOutput(const std::string& text, std::size_t from,
                                        std::chrono::milliseconds cap) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    std::size_t at = std::string::npos;
    mChanged.wait_for(lock, cap, [&] {
        at = from <= mOutput.size() ? mOutput.find(text, from) : std::string::npos;
        return at != std::string::npos || mOutputClosed;
    });
    return at == std::string::npos ? at : at + text.size();
}

void ChildProcess::signal(int signal) const
{
    if (!mStatus)
        ::kill(mPid, signal);
}

std::optional<int> ChildProcess::stop(int signal, std::chrono::milliseconds cap)
{
    if (mStatus)
        return mStatus;
    this->signal(signal);
    if (const auto status = waitForEnd(cap))
        return status;
    kill(); // hung: it must not outlive the test
    return std::nullopt;
}

void ChildProcess::kill()
{
    signal(SIGKILL);
    waitForEnd(CAP);
}

std::optional<int> ChildProcess::waitForEnd(std::chrono::milliseconds time)
{
    if (mStatus)
        return mStatus;
    const auto deadline = std::chrono::steady_clock::now() + time;
    pollfd poller{mPidFd, POLLIN, 0};
    while (::poll(&poller, 1, millisecondsLeft(deadline)) < 0 && errno == EINTR)
    {
    }
    int status = 0;
    if (::waitpid(mPid, &status, WNOHANG) != mPid)
        return std::nullopt;
    mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // What the program wrote before it ended belongs to its output once its
    // end is reported, however long the reader thread waits for a core.
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, CAP, [this] { return mOutputClosed; });
    return mStatus;
}

} // namespace pcscd_testing
