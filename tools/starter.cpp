// starter: runs a command in a PID and a mount namespace of its own, so that
// everything the command starts ends with it, and passes the signals that
// stop a run on to it exactly once. `./run` and `./test` start their work
// through it (as root); it is built by tools/prepare with the compiler alone,
// before anything else of the project is built.
//
//   starter [--parent PID] [--tmpfs DIR] [--stop-fd] [--grace SECONDS] -- COMMAND [ARG...]
//
// Three processes take part:
// - the starter, the process that was started. It passes SIGINT, SIGTERM,
//   SIGHUP and SIGQUIT, read from a signalfd, through a pipe to the
//   namespace's first process, and ends with the command's status, taken
//   with waitpid: the exit status, or 128 + the signal that ended it. A
//   signal that the starter's caller ignored stays ignored, here and in
//   everything the command starts, and is not passed on.
// - the namespace's first process (PID 1 there), in a session of its own
//   without a terminal, so that a terminal's signals reach the starter
//   alone. It reaps what is orphaned in the namespace, hands each signal on
//   to the command and ends with the command's status; the kernel then ends
//   everything left in the namespace. When the starter has gone (its end of
//   the pipe closes), it stops the command as for SIGTERM. Once the command
//   has been stopped it has the grace's seconds to end (default 20), then
//   everything is ended.
// - the command, in a process group of its own. It gets the signals as
//   signals to its group; with --stop-fd it gets none, but reads them as
//   lines from the descriptor in KS_STOP_FD instead: INT, TERM, HUP, QUIT, or
//   END when the starter has gone. A bash script then needs no trap for
//   them, and so no wait that a trapped signal can cut short.
//
// --parent PID: the starter dies with that process, which must be its parent
// (the death signal is set, then the parent is checked, so that a parent
// that died in between is seen too).
// --tmpfs DIR: DIR is a new tmpfs in the namespace (the host's DIR is left as
// it is), so that the command's scratch files go with the namespace.
//
// No descriptor of the starter's own reaches the command: the command gets
// what the starter's caller handed on, and with --stop-fd the stop pipe.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CommandLine.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options
{
    pid_t parent = 0;
    std::string tmpfs;
    bool stopFd = false;
    double graceSeconds = 20;
    std::vector<char*> command;
};

struct SignalName
{
    int number;
    const char* name;
};
constexpr SignalName FORWARDED[] = {{SIGINT, "INT"}, {SIGTERM, "TERM"}, {SIGHUP, "HUP"}, {SIGQUIT, "QUIT"}};

void say(const std::string& text)
{
    const std::string line = "starter: " + text + "\n";
    // Nothing to do when the error output has gone.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

Options parse(int argc, char** argv)
{
    CommandLine line("starter", "[--parent PID] [--tmpfs DIR] [--stop-fd] [--grace SECONDS] -- COMMAND [ARG...]",
                     argc, argv);
    Options options;
    for (std::string option; line.next(option);)
    {
        if (option == "--parent")
        {
            const std::string text = line.value();
            char* end = nullptr;
            const long pid = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || pid <= 1)
                line.refuse("--parent takes a process id, not '" + text + "'");
            options.parent = static_cast<pid_t>(pid);
        }
        else if (option == "--tmpfs")
            options.tmpfs = line.value();
        else if (option == "--stop-fd")
            options.stopFd = true;
        else if (option == "--grace")
            options.graceSeconds = line.seconds();
        else
            line.refuse("unknown option '" + option + "'");
    }
    options.command = line.command();
    return options;
}

int statusOf(int waitStatus)
{
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

const char* nameOf(int signal)
{
    for (const auto& forwarded : FORWARDED)
        if (forwarded.number == signal)
            return forwarded.name;
    return "END";
}

int signalFd(const sigset_t& signals)
{
    const int fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (fd < 0)
    {
        say(std::string("no signalfd: ") + std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

// Reads the signals that have come; false when none could be read.
bool readSignal(int fd, signalfd_siginfo& info)
{
    ssize_t n;
    while ((n = ::read(fd, &info, sizeof info)) < 0 && errno == EINTR)
    {
    }
    return n == static_cast<ssize_t>(sizeof info);
}

// The namespace's first process: never returns.
[[noreturn]] void firstProcess(const Options& options, int fromStarter, const sigset_t& commandMask)
{
    auto fail = [](const std::string& what) {
        say(what + ": " + std::strerror(errno));
        ::_exit(1);
    };
    // A session without a terminal: Ctrl-C, a closed terminal and tostop
    // reach the starter alone.
    if (::setsid() < 0)
        fail("cannot start a session");
    if (::unshare(CLONE_NEWNS) != 0)
        fail("cannot make a mount namespace");
    // Nothing mounted here reaches the host, and the namespace's /proc
    // shows its own processes.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("cannot make the mounts private");
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        fail("cannot mount /proc");
    if (!options.tmpfs.empty())
    {
        struct stat covered {};
        if (::stat(options.tmpfs.c_str(), &covered) != 0 || !S_ISDIR(covered.st_mode))
            fail("no directory " + options.tmpfs);
        char mode[32];
        std::snprintf(mode, sizeof mode, "mode=%o", static_cast<unsigned>(covered.st_mode & 07777));
        if (::mount("tmpfs", options.tmpfs.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, mode) != 0)
            fail("cannot mount a tmpfs on " + options.tmpfs);
    }

    // The first process never waits on the command: the writing end does
    // not block.
    int stops[2] = {-1, -1};
    if (options.stopFd && (::pipe2(stops, O_CLOEXEC) != 0 || ::fcntl(stops[1], F_SETFL, O_NONBLOCK) != 0))
        fail("no pipe");

    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    const int children = signalFd(childSignal);

    const pid_t command = ::fork();
    if (command < 0)
        fail("cannot fork");
    if (command == 0)
    {
        ::setpgid(0, 0);
        if (options.stopFd)
        {
            // A copy without close-on-exec, above the descriptors that the
            // command got from the caller.
            const int fd = ::fcntl(stops[0], F_DUPFD, 3);
            if (fd < 0 || ::setenv("KS_STOP_FD", std::to_string(fd).c_str(), 1) != 0)
                fail("cannot hand on the stop pipe");
        }
        ::sigprocmask(SIG_SETMASK, &commandMask, nullptr);
        ::execvp(options.command[0], options.command.data());
        say(std::string("cannot run ") + options.command[0] + ": " + std::strerror(errno));
        ::_exit(127);
    }
    ::setpgid(command, command); // either of the two calls may come first
    if (options.stopFd)
        ::close(stops[0]);

    using Clock = std::chrono::steady_clock;
    bool stopped = false;
    int stopStatus = 0;
    Clock::time_point deadline{};
    auto stop = [&](int signal) {
        if (options.stopFd)
        {
            // A pipe takes a line this short whole or not at all; only a
            // command that has read none of a full pipe's lines misses it,
            // and one that has gone is reaped below.
            const std::string line = std::string(nameOf(signal)) + "\n";
            [[maybe_unused]] const auto written = ::write(stops[1], line.data(), line.size());
        }
        else
            ::kill(-command, signal == 0 ? SIGTERM : signal);
        if (!stopped)
        {
            stopped = true;
            stopStatus = 128 + (signal == 0 ? SIGTERM : signal);
            deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(options.graceSeconds));
        }
    };

    pollfd polled[2] = {{children, POLLIN, 0}, {fromStarter, POLLIN, 0}};
    for (;;)
    {
        int timeout = -1;
        if (stopped)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int ready = ::poll(polled, polled[1].fd < 0 ? 1 : 2, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            fail("cannot wait");
        if (ready == 0)
        {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", options.graceSeconds);
            say(std::string("the command did not end within ") + seconds +
                " s of being stopped: everything it started is ended");
            ::_exit(stopStatus);
        }
        if (polled[0].revents != 0)
        {
            signalfd_siginfo info;
            readSignal(children, info);
            int status = 0;
            pid_t ended;
            while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0)
                if (ended == command)
                    ::_exit(statusOf(status)); // the kernel ends the rest of the namespace
        }
        if (polled[1].fd >= 0 && polled[1].revents != 0)
        {
            unsigned char signals[16];
            const ssize_t n = ::read(fromStarter, signals, sizeof signals);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                // The starter has gone: no signal can come any more.
                ::close(fromStarter);
                polled[1].fd = -1;
                stop(0);
            }
            for (ssize_t k = 0; k < n; ++k)
                stop(signals[k]);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);

    if (options.parent != 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before the death signal was set is seen here.
        if (::getppid() != options.parent)
            return 1;
    }

    sigset_t original;
    ::sigprocmask(SIG_SETMASK, nullptr, &original);
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (const auto& signal : FORWARDED)
    {
        struct sigaction current {};
        ::sigaction(signal.number, nullptr, &current);
        if (current.sa_handler != SIG_IGN)
            sigaddset(&forwarded, signal.number);
    }
    sigset_t blocked = forwarded;
    sigaddset(&blocked, SIGCHLD);
    // A write to the first process once it has gone fails instead.
    sigaddset(&blocked, SIGPIPE);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    sigaddset(&forwarded, SIGCHLD);
    const int signals = signalFd(forwarded);

    int relay[2];
    if (::pipe2(relay, O_CLOEXEC) != 0)
    {
        say(std::string("no pipe: ") + std::strerror(errno));
        return 1;
    }
    // A fork into a new PID namespace, as its first process. unshare() would
    // move the starter's own later children there too, and once the first
    // process has gone no process could be made any more.
    const pid_t first = static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, 0));
    if (first < 0)
    {
        say(std::string("cannot start a PID namespace (it needs root): ") + std::strerror(errno));
        return 1;
    }
    if (first == 0)
    {
        ::close(signals);
        // From now on only the starter holds the pipe's writing end: once
        // it has gone, the first process reads the pipe's end, whenever the
        // starter died.
        ::close(relay[1]);
        firstProcess(options, relay[0], original);
    }
    ::close(relay[0]);

    for (;;)
    {
        signalfd_siginfo info;
        if (!readSignal(signals, info))
            continue;
        if (info.ssi_signo == SIGCHLD)
        {
            int status = 0;
            if (::waitpid(first, &status, WNOHANG) != first)
                continue;
            // It ends only with the command, unless a signal from outside
            // ended it, and everything in the namespace with it.
            if (WIFSIGNALED(status))
                say("the namespace's first process was ended by signal " + std::to_string(WTERMSIG(status)) +
                    ", and everything in the namespace with it");
            return statusOf(status);
        }
        const unsigned char signal = static_cast<unsigned char>(info.ssi_signo);
        // The first process may have just ended; its end comes as SIGCHLD.
        [[maybe_unused]] const auto written = ::write(relay[1], &signal, 1);
    }
}
