// launcher: runs a command for tests/main-job as a person runs it, on a
// terminal of its own (a pseudo-terminal whose other end the launcher holds)
// or with a pipe as its input, and does to it what the main job asks in
// lines on the launcher's standard input:
//
//   type TEXT      TEXT, then Enter
//   send TEXT      TEXT alone (on a pipe: a line that has begun)
//   key INT        the terminal's interrupt character (Ctrl-C)
//   key QUIT       the terminal's quit character (Ctrl-\)
//   key EOF        the terminal's end-of-file character (Ctrl-D)
//   hangup         the terminal is closed: the launcher closes its end
//   close-output   the output pipe is closed: its reader has ended
//   drained        waits until the command has read all it was given on
//                  its input pipe
//   signal NAME    the signal (TERM, KILL, INT, QUIT, HUP) to the command
//
//   launcher [--terminal] [--limit SECONDS] -- COMMAND [ARG...]
//
// When descriptor 3 is open, the launcher answers each line there, once it
// has done what the line asks: "ok", or "failed" (it says why on standard
// error). So the main job knows that a step is done before it takes its
// next one.
//
// On a terminal the command leads a session of its own, with the terminal
// as its controlling terminal, in the foreground: the terminal's characters
// reach its process group as signals, and its end as SIGHUP. With a pipe it
// runs in a process group of its own. It gets no descriptor but 0, 1 and 2,
// no blocked signal and no ignored one, as a terminal's shell starts it.
//
// The command's output (its standard output and error, on a terminal or
// one pipe) goes to standard output, a terminal's without its carriage
// returns; the launcher's own lines, "launcher: ...", to standard error.
// The launcher is the subreaper of all that the command starts: nothing of
// it can get away. Once the command has ended, the launcher waits up to
// 100 s (longer than a run's own stop may take) for all of that to end,
// then names each process that is still there ("left behind: PID COMMAND")
// and kills it. It ends with the command's status (128 + the signal that ended
// it). Past the limit (default 900 s) the command gets SIGTERM, and 60 s
// later everything is killed. SIGINT, SIGTERM and SIGHUP to the launcher
// send the command SIGTERM.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options
{
    bool terminal = false;
    double limitSeconds = 900;
    std::vector<char*> command;
};

constexpr auto KILL_AFTER_LIMIT = std::chrono::seconds(60);
constexpr auto LINGER = std::chrono::seconds(100);
constexpr int ANSWERS = 3;

void say(const std::string& text)
{
    const std::string line = "launcher: " + text + "\n";
    // Nothing to do when the error output has gone.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

Options parse(int argc, char** argv)
{
    CommandLine line("launcher", "[--terminal] [--limit SECONDS] -- COMMAND [ARG...]", argc, argv);
    Options options;
    for (std::string option; line.next(option);)
    {
        if (option == "--terminal")
            options.terminal = true;
        else if (option == "--limit")
            options.limitSeconds = line.seconds();
        else
            line.refuse("unknown option '" + option + "'");
    }
    options.command = line.command();
    return options;
}

Clock::duration toDuration(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool writeAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size())
    {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int signalNumber(const std::string& name)
{
    const std::pair<const char*, int> known[] = {
        {"TERM", SIGTERM}, {"KILL", SIGKILL}, {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"HUP", SIGHUP}};
    for (const auto& [text, number] : known)
        if (name == text)
            return number;
    return 0;
}

int statusOf(int waitStatus)
{
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

std::string commandLine(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (char& c : text)
        if (c == '\0')
            c = ' ';
    return text;
}

bool alive(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

/// What descends from this process and still runs: its children, theirs,
/// and so on (orphans come to the launcher, its subreaper).
std::vector<pid_t> livingDescendants()
{
    std::vector<pid_t> found;
    std::vector<pid_t> parents{::getpid()};
    while (!parents.empty())
    {
        const std::string process = "/proc/" + std::to_string(parents.back());
        parents.pop_back();
        DIR* tasks = ::opendir((process + "/task").c_str());
        if (tasks == nullptr)
            continue; // it has just ended
        while (const dirent* task = ::readdir(tasks))
        {
            if (task->d_name[0] == '.')
                continue;
            std::ifstream children(process + "/task/" + task->d_name + "/children");
            pid_t child = 0;
            while (children >> child)
            {
                parents.push_back(child);
                if (alive(child))
                    found.push_back(child);
            }
        }
        ::closedir(tasks);
    }
    return found;
}

/// Closes every descriptor above standard error.
void closeTheRest()
{
    std::vector<int> open;
    if (DIR* fds = ::opendir("/proc/self/fd"))
    {
        while (const dirent* entry = ::readdir(fds))
            if (entry->d_name[0] != '.')
                open.push_back(std::atoi(entry->d_name));
        ::closedir(fds);
    }
    for (const int fd : open)
        if (fd > STDERR_FILENO)
            ::close(fd);
}

/// The running command and what the launcher does to it.
class Launch
{
public:
    explicit Launch(const Options& options) : mOptions(options) {}

    int run();

private:
    void start(const sigset_t& originalMask);
    /// Does what the line asks; false when it failed.
    bool obey(const std::string& line);
    void answer(bool done);
    /// Takes the main job's lines while no earlier one waits.
    void takeLines();
    bool drained() const;
    void copyOutput();
    /// Closes the end that the launcher reads: a terminal is closed, a
    /// pipe's reader has ended.
    void closeOutput();
    void reap();
    void stopCommand();
    void killEverything();

    const Options& mOptions;
    pid_t mCommand = -1;
    int mInput = -1;       // what the command reads: the terminal's end or a pipe's
    int mOutput = -1;      // what the command writes: the terminal's end or a pipe's
    int mSlave = -1;       // kept open until the command has ended, so that the
                           // terminal is not taken for closed before it opened it
    int mSignals = -1;
    bool mControlOpen = true;
    std::string mControl;
    bool mAnswers = false;
    bool mDraining = false;
    std::optional<int> mStatus;
    Clock::time_point mEnded{};
    std::optional<Clock::time_point> mStopped; // when the limit's SIGTERM went
    bool mKilled = false;
    bool mLingerOver = false;
};

void Launch::start(const sigset_t& originalMask)
{
    std::string slaveName;
    int pipeEnds[2] = {-1, -1};
    int outputEnds[2] = {-1, -1};
    if (mOptions.terminal)
    {
        mOutput = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (mOutput < 0 || ::grantpt(mOutput) != 0 || ::unlockpt(mOutput) != 0)
        {
            say(std::string("no terminal: ") + std::strerror(errno));
            std::exit(1);
        }
        slaveName = ::ptsname(mOutput);
        mSlave = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        const winsize size{24, 80, 0, 0};
        ::ioctl(mOutput, TIOCSWINSZ, &size);
        mInput = mOutput;
    }
    else
    {
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0 || ::pipe2(outputEnds, O_CLOEXEC) != 0)
        {
            say(std::string("no pipe: ") + std::strerror(errno));
            std::exit(1);
        }
        mInput = pipeEnds[1];
        mOutput = outputEnds[0];
    }

    mCommand = ::fork();
    if (mCommand < 0)
    {
        say(std::string("cannot fork: ") + std::strerror(errno));
        std::exit(1);
    }
    if (mCommand == 0)
    {
        if (mOptions.terminal)
        {
            ::setsid();
            const int slave = ::open(slaveName.c_str(), O_RDWR);
            if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0)
            {
                say(std::string("cannot open the terminal: ") + std::strerror(errno));
                ::_exit(127);
            }
            ::dup2(slave, STDIN_FILENO);
            ::dup2(slave, STDOUT_FILENO);
            ::dup2(slave, STDERR_FILENO);
        }
        else
        {
            ::setpgid(0, 0);
            ::dup2(pipeEnds[0], STDIN_FILENO);
            ::dup2(outputEnds[1], STDOUT_FILENO);
            ::dup2(outputEnds[1], STDERR_FILENO);
        }
        closeTheRest();
        // As a terminal's shell starts a job: every signal as it comes by
        // default. The main job's own background jobs ignore SIGINT and
        // SIGQUIT, which the launcher must not hand on.
        for (int signal = 1; signal < NSIG; ++signal)
            ::signal(signal, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &originalMask, nullptr);
        ::execvp(mOptions.command[0], mOptions.command.data());
        say(std::string("cannot run ") + mOptions.command[0] + ": " + std::strerror(errno));
        ::_exit(127);
    }
    if (!mOptions.terminal)
    {
        ::setpgid(mCommand, mCommand); // either of the two calls may come first
        ::close(pipeEnds[0]);
        ::close(outputEnds[1]);
    }
}

bool Launch::obey(const std::string& line)
{
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string text = space == std::string::npos ? "" : line.substr(space + 1);
    std::string bytes;
    if (verb == "type")
        bytes = text + (mOptions.terminal ? "\r" : "\n");
    else if (verb == "send")
        bytes = text;
    else if (verb == "key" && mOptions.terminal && (text == "INT" || text == "QUIT" || text == "EOF"))
    {
        termios settings{};
        if (::tcgetattr(mOutput, &settings) != 0)
        {
            say(std::string("cannot read the terminal's settings: ") + std::strerror(errno));
            return false;
        }
        const int key = text == "INT" ? VINTR : text == "QUIT" ? VQUIT : VEOF;
        bytes = std::string(1, static_cast<char>(settings.c_cc[key]));
    }
    else if ((verb == "hangup" && mOptions.terminal && mOutput >= 0) ||
             (verb == "close-output" && !mOptions.terminal && mOutput >= 0))
    {
        closeOutput();
        return true;
    }
    else if (verb == "drained" && !mOptions.terminal && mInput >= 0)
    {
        mDraining = true; // answered once the pipe is empty
        return true;
    }
    else if (verb == "signal" && signalNumber(text) != 0)
        return ::kill(mCommand, signalNumber(text)) == 0;
    else
    {
        say("cannot do '" + line + "' " + (mOptions.terminal ? "on a terminal" : "with a pipe"));
        return false;
    }
    if (mInput < 0 || !writeAll(mInput, bytes))
    {
        say("cannot give the command '" + line + "'");
        return false;
    }
    return true;
}

void Launch::answer(bool done)
{
    if (mAnswers && !writeAll(ANSWERS, done ? "ok\n" : "failed\n"))
        mAnswers = false;
}

void Launch::takeLines()
{
    for (auto end = mControl.find('\n'); !mDraining && end != std::string::npos; end = mControl.find('\n'))
    {
        const std::string line = mControl.substr(0, end);
        mControl.erase(0, end + 1);
        const bool done = obey(line);
        if (!mDraining)
            answer(done);
    }
}

bool Launch::drained() const
{
    int unread = 0;
    return ::ioctl(mInput, FIONREAD, &unread) == 0 && unread == 0;
}

void Launch::copyOutput()
{
    char buffer[4096];
    const ssize_t n = ::read(mOutput, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
        return;
    if (n <= 0)
    {
        // No process holds the terminal or the pipe any more.
        closeOutput();
        return;
    }
    std::string text(buffer, static_cast<std::size_t>(n));
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    writeAll(STDOUT_FILENO, text);
}

void Launch::closeOutput()
{
    ::close(mOutput);
    if (mInput == mOutput)
        mInput = -1;
    mOutput = -1;
}

void Launch::reap()
{
    int status = 0;
    pid_t ended;
    while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0)
        if (ended == mCommand)
        {
            mStatus = statusOf(status);
            mEnded = Clock::now();
            if (mSlave >= 0)
                ::close(mSlave);
            mSlave = -1;
        }
}

void Launch::stopCommand()
{
    if (!mStatus)
        ::kill(mCommand, SIGTERM);
}

void Launch::killEverything()
{
    mKilled = true;
    if (!mStatus)
        ::kill(mCommand, SIGKILL);
    for (const pid_t pid : livingDescendants())
        ::kill(pid, SIGKILL);
}

int Launch::run()
{
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t handled, original;
    sigemptyset(&handled);
    for (const int signal : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&handled, signal);
    ::sigprocmask(SIG_BLOCK, &handled, &original);
    // A write to an input that has gone fails instead.
    ::signal(SIGPIPE, SIG_IGN);
    mSignals = ::signalfd(-1, &handled, SFD_CLOEXEC);
    if (mSignals < 0)
    {
        say(std::string("no signalfd: ") + std::strerror(errno));
        return 1;
    }
    mAnswers = ::fcntl(ANSWERS, F_SETFD, FD_CLOEXEC) == 0;
    const auto started = Clock::now();
    start(original);

    for (;;)
    {
        const auto now = Clock::now();
        int timeout = -1;
        if (mStatus)
        {
            // The command has ended: what it started has the linger to end.
            const auto living = livingDescendants();
            if (living.empty() && mOutput < 0)
                break;
            if (!mLingerOver && now - mEnded >= LINGER)
            {
                mLingerOver = true;
                for (const pid_t pid : living)
                    say("left behind: " + std::to_string(pid) + " " + commandLine(pid));
                if (mOutput >= 0)
                    closeOutput();
            }
            if (mLingerOver)
            {
                // Also what they may start meanwhile; the kernel takes the
                // killed ones away, and they are reaped below.
                killEverything();
                if (now - mEnded >= LINGER + std::chrono::seconds(10))
                {
                    say("processes that cannot be killed are left");
                    break;
                }
            }
            timeout = 100; // descendants that end send the launcher nothing
        }
        else if (!mStopped && now - started >= toDuration(mOptions.limitSeconds))
        {
            say("the command did not end within the limit: SIGTERM");
            ::kill(mCommand, SIGTERM);
            mStopped = now;
        }
        else if (mStopped && !mKilled && now - *mStopped >= KILL_AFTER_LIMIT)
        {
            say("the command did not end after its SIGTERM: everything is killed");
            killEverything();
        }
        else
            timeout = 1000;
        if (mDraining)
        {
            // Nothing tells when a reader takes bytes from a pipe: looked
            // at every 10 ms. A command that has ended reads nothing more.
            if (mInput < 0 || drained() || mStatus)
            {
                mDraining = false;
                answer(mInput >= 0 && drained());
                takeLines();
            }
            else
                timeout = 10;
        }

        pollfd polled[3] = {{mSignals, POLLIN, 0},
                            {mControlOpen ? STDIN_FILENO : -1, POLLIN, 0},
                            {mOutput, POLLIN, 0}};
        const int ready = ::poll(polled, 3, timeout);
        if (ready < 0 && errno != EINTR)
        {
            say(std::string("cannot wait: ") + std::strerror(errno));
            killEverything();
            return 1;
        }
        if (ready <= 0)
            continue;
        if (polled[0].revents != 0)
        {
            signalfd_siginfo info;
            if (::read(mSignals, &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
                info.ssi_signo != SIGCHLD)
                stopCommand();
            reap();
        }
        if (polled[1].revents != 0)
        {
            char buffer[4096];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0 && !(n < 0 && errno == EINTR))
                mControlOpen = false;
            mControl.append(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
            takeLines();
        }
        if (mOutput >= 0 && polled[2].revents != 0)
            copyOutput();
    }
    reap();
    return mStatus ? *mStatus : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    Launch launch(options);
    return launch.run();
}
