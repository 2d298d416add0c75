#include "PcscdSandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace pcscd_testing {

namespace {

const char* const REGISTRY_KEY = "HKEY_LOCAL_MACHINE/SOFTWARE/kestrova Tessaline";

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream file(path);
    file << content;
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

/// KS_PCSCD_TEST_DEBUG=1 makes the daemon and the driver log all they can.
bool verbose()
{
    const char* value = std::getenv("KS_PCSCD_TEST_DEBUG");
    return value != nullptr && std::string(value) == "1";
}

std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

/// Covers /run, in the calling thread's mount namespace, with a file system
/// of its own that shows what the machine's /run holds (each entry bound
/// back, with what is mounted below it), but for pcscd's socket directory,
/// which is the given directory. The machine's /run gets nothing: no
/// /run/pcscd is made there. And the sandbox's socket directory does not
/// hang on a directory of the machine's, which any other program may remove
/// (./run's clean-up removes the /run/pcscd that it made): the kernel drops
/// a mount over a directory, in every namespace, when the directory goes.
/// Entries that come to the machine's /run later are not shown.
void coverRun(const std::string& socketDirectory)
{
    const int machineRun = ::open("/run", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (machineRun < 0)
        throw SandboxUnavailable(systemError("this machine has no /run"));
    struct stat runStatus{};
    std::vector<std::string> names;
    std::error_code failure;
    for (const auto& entry : std::filesystem::directory_iterator("/run", failure))
        names.push_back(entry.path().filename().string());
    if (failure || ::fstat(machineRun, &runStatus) != 0)
    {
        ::close(machineRun);
        throw std::runtime_error("cannot read /run: " + failure.message());
    }
    std::ostringstream options;
    options << "mode=" << std::oct << (runStatus.st_mode & 07777);
    if (::mount("kestrova-pcscd-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, options.str().c_str()) != 0)
    {
        const std::string why = systemError("cannot mount a /run of the sandbox's own");
        ::close(machineRun);
        throw SandboxUnavailable(why);
    }
    // The machine's entries, reached through the directory that the new
    // file system covers.
    const std::string covered = "/proc/self/fd/" + std::to_string(machineRun) + "/";
    std::string problem;
    for (const std::string& name : names)
    {
        if (name == "pcscd")
            continue;
        const std::string path = "/run/" + name;
        struct stat entry{};
        if (::fstatat(machineRun, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        if (S_ISLNK(entry.st_mode))
        {
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(machineRun, name.c_str(), target, sizeof target - 1);
            if (length < 0 || ::symlink(std::string(target, static_cast<std::size_t>(length)).c_str(),
                                        path.c_str()) != 0)
                problem = systemError("cannot copy the link " + path);
            continue;
        }
        const bool directory = S_ISDIR(entry.st_mode);
        const int made = directory ? ::mkdir(path.c_str(), 0700) : ::mknod(path.c_str(), S_IFREG | 0600, 0);
        if (made != 0)
            problem = systemError("cannot make " + path);
        else if (::mount((covered + name).c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        {
            if (errno != ENOENT)
                problem = systemError("cannot show the machine's " + path);
            else if ((directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) // gone meanwhile
                problem = systemError("cannot remove " + path);
        }
    }
    ::close(machineRun);
    if (problem.empty() && (::mkdir("/run/pcscd", 0755) != 0 ||
                            ::mount(socketDirectory.c_str(), "/run/pcscd", nullptr, MS_BIND, nullptr) != 0))
        problem = systemError("cannot bind the socket directory over /run/pcscd");
    if (!problem.empty())
    {
        ::umount2("/run", MNT_DETACH);
        throw std::runtime_error(problem);
    }
}

} // namespace

PcscdSandbox::PcscdSandbox()
{
    if (std::strlen(KS_PCSCD_SKIP_REASON) > 0)
        throw SandboxUnavailable(KS_PCSCD_SKIP_REASON);
    if (::access(PCSCD_PROGRAM, X_OK) != 0)
        throw SandboxUnavailable(std::string("pcsc-lite's daemon is not installed (") + PCSCD_PROGRAM +
                                 ", Debian package pcscd)");
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        throw SandboxUnavailable("FUSE cannot be mounted here: /dev/fuse is missing or not usable");
    // A namespace of our own, whose mounts never reach the machine's.
    if (::unshare(CLONE_NEWNS) != 0)
        throw SandboxUnavailable(systemError("no mount namespace of its own can be made here (unshare)"));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw SandboxUnavailable(systemError("the mount namespace cannot be made private"));

    // In the caller's temporary folder, which the test scripts remove
    // with all in it when a stopped run leaves a sandbox behind.
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern = std::string(temporary != nullptr && *temporary != 0 ? temporary : "/tmp") +
                          "/kestrova-pcscd.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(systemError("no sandbox directory in " + pattern));
    mDirectory = pattern;
    mCardPath = mDirectory + "/card";
    mPipePrefix = "kestrova-test-" + std::to_string(::getpid()) + "/";
    try
    {
        namespace fs = std::filesystem;
        fs::create_directories(mDirectory + "/run");
        fs::create_directories(mDirectory + "/xdg");
        fs::create_directories(mDirectory + "/tmp");

        // pcscd always listens in /run/pcscd: here that is the sandbox's own.
        coverRun(mDirectory + "/run");
        mRunCovered = true;
        // pcsc-lite's clients, in this process and started by it, look for
        // the daemon there, whatever socket the caller's environment names.
        // This process's client library keeps the name it first read: the
        // same for every sandbox.
        mEnvironment.unset("PCSCLITE_CSOCK_NAME");

        writeFile(mDirectory + "/drives.conf", "# letter  root  type\nE " + mCardPath + " removable\n");
        const std::string key = mDirectory + "/registry/" + REGISTRY_KEY;
        fs::create_directories(key);
        writeFile(key + "/LogLevel", verbose() ? "DEBUG\n" : "WARNING\n");
        writeFile(key + "/LogFilter", "");
        writeFile(key + "/LogFile", mDirectory + "/orvalrd.log\n");
        writeFile(key + "/ForcedAtr", "");
    }
    catch (...)
    {
        removeSandbox();
        throw;
    }
}

PcscdSandbox::~PcscdSandbox()
{
    stopTray();
    if (mPcscd)
        stopPcscd(SIGINT);
    if (mCard)
        pullCard();
    removeSandbox();
}

void PcscdSandbox::removeSandbox()
{
    // The sandbox's /run goes with all it shows; the machine's comes back.
    if (mRunCovered)
        ::umount2("/run", MNT_DETACH);
    mRunCovered = false;
    std::error_code ignored; // a leftover directory must not fail the test that made it
    std::filesystem::remove_all(mDirectory, ignored);
}

std::map<std::string, std::optional<std::string>> PcscdSandbox::productEnvironment() const
{
    return {
        {"KESTROVA_DRIVES", mDirectory + "/drives.conf"},
        {"KESTROVA_REGISTRY", mDirectory + "/registry"},
        {"KESTROVA_PIPE_PREFIX", mPipePrefix},
    };
}

void PcscdSandbox::insertCard(const std::string& generation)
{
    if (mCard)
        throw std::runtime_error("a card is in already");
    ChildProcess::Options options;
    options.arguments = {CARDSIM_MOUNT_PROGRAM, "--generation", generation, mCardPath};
    options.environment = {{"TMPDIR", mDirectory + "/tmp"}};
    options.stopSignal = SIGTERM; // the card's own way out: unmount, then remove its path
    mCard = std::make_unique<ChildProcess>(options);
    mCard->waitForOutput("\n");
    const std::string output = mCard->output();
    const std::string marker = "(mount point ";
    const auto at = output.find(marker);
    if (output.rfind("inserted ", 0) != 0 || at == std::string::npos)
    {
        mCard->stop();
        mEndedOutput += "card: " + mCard->output();
        mCard.reset();
        if (output.find("cannot mount") != std::string::npos)
            throw SandboxUnavailable("FUSE cannot be mounted here: " + output);
        throw std::runtime_error("the card was not inserted: " + output);
    }
    const auto end = output.find(')', at);
    mCardMountPoint = output.substr(at + marker.size(), end - at - marker.size());
}

int PcscdSandbox::pullCard()
{
    if (!mCard)
        return -1;
    const auto status = mCard->stop();
    mEndedOutput += "card: " + mCard->output();
    mCard.reset();
    return status.value_or(-1);
}

void PcscdSandbox::startPcscd()
{
    startPcscdWith(KS_READER_CONF_DIR);
}

void PcscdSandbox::startPcscdWithoutReader()
{
    const std::string empty = mDirectory + "/no-readers";
    std::filesystem::create_directories(empty);
    startPcscdWith(empty);
}

void PcscdSandbox::startPcscdWith(const std::string& readerConfiguration)
{
    ChildProcess::Options options;
    options.arguments = {PCSCD_PROGRAM, "--foreground", verbose() ? "--debug" : "--info", "--config",
                         readerConfiguration};
    options.environment = productEnvironment();
    // The driver's standby detectors in the daemon see a wall clock that
    // stands still, so that a busy machine never looks like a system sleep.
    // A bridge built with a sanitizer needs its runtime loaded first into
    // the daemon, which was built without.
    // pcscd's own allocations (its reader list, libudev's monitor) are still
    // there when it exits, so leaks are not looked for in the daemon; the
    // bridge's tests in their own process look for them.
    options.environment["LD_PRELOAD"] = std::string(KS_STILL_WALL_CLOCK_LIBRARY);
    if (std::strlen(KS_SANITIZER_RUNTIME) > 0)
    {
        options.environment["LD_PRELOAD"] = std::string(KS_SANITIZER_RUNTIME) + " " + KS_STILL_WALL_CLOCK_LIBRARY;
        const char* asan = std::getenv("ASAN_OPTIONS");
        options.environment["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    }
    options.stopSignal = SIGINT; // the daemon's orderly shut-down

    // The daemon reports itself ready a moment before its socket listens,
    // and the socket's file is there a moment before that (a connection is
    // refused in between, and a client then finds no service): clients are
    // welcome once the daemon has taken a connection.
    const std::string socketDirectory = mDirectory + "/run";
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, socketDirectory.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
        throw std::runtime_error(systemError("cannot watch the socket directory"));
    mPcscdStatus.reset();
    mPcscd = std::make_unique<ChildProcess>(options);
    const bool ready = mPcscd->waitForOutput("daemon ready") != std::string::npos;
    const auto deadline = std::chrono::steady_clock::now() + CAP;
    bool listening = false;
    while (ready && !(listening = knockAtPcscd()) && std::chrono::steady_clock::now() < deadline)
    {
        // Woken when the socket's file comes, else a look every 10 ms.
        pollfd poller{watch, POLLIN, 0};
        ::poll(&poller, 1, 10);
        char events[4096];
        while (::read(watch, events, sizeof events) > 0)
        {
        }
    }
    ::close(watch);
    if (!listening)
        throw std::runtime_error("pcscd did not get ready:\n" + transcript());
}

std::optional<int> PcscdSandbox::stopPcscd(int signal)
{
    if (!mPcscd)
        return mPcscdStatus;
    // The daemon's main loop learns of a signal when its wait for clients is
    // interrupted; when its signal thread marks the stop a moment too late,
    // the loop waits again, until the next client comes. So a client that
    // only connects comes every half second until the daemon has gone.
    mPcscd->signal(signal);
    const auto deadline = std::chrono::steady_clock::now() + CAP;
    while (!(mPcscdStatus = mPcscd->waitForEnd(std::chrono::milliseconds(500))) &&
           std::chrono::steady_clock::now() < deadline)
        knockAtPcscd();
    if (!mPcscdStatus)
        mPcscd->kill();
    mEndedOutput += "pcscd: " + mPcscd->output();
    mPcscd.reset();
    return mPcscdStatus;
}

bool PcscdSandbox::knockAtPcscd() const
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = mDirectory + "/run/pcscd.comm";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Refused once the daemon has closed its socket: nothing to wake then.
    const bool taken = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return taken;
}

ChildProcess& PcscdSandbox::startTray()
{
    ChildProcess::Options options;
    options.arguments = {ORVALSTAT_PROGRAM};
    options.environment = productEnvironment();
    options.environment["DISPLAY"] = std::nullopt; // the console back end
    options.environment["WAYLAND_DISPLAY"] = std::nullopt;
    options.environment["XDG_RUNTIME_DIR"] = mDirectory + "/xdg";
    options.environment["LC_ALL"] = std::nullopt;
    options.environment["LC_MESSAGES"] = std::nullopt;
    options.environment["LANG"] = std::string("C");
    mTray = std::make_unique<ChildProcess>(options);
    return *mTray;
}

void PcscdSandbox::stopTray()
{
    if (!mTray)
        return;
    mTray->stop();
    mEndedOutput += "tray: " + mTray->output();
    mTray.reset();
}

std::string PcscdSandbox::transcript() const
{
    std::string text = mEndedOutput;
    if (mCard)
        text += "card: " + mCard->output();
    if (mPcscd)
        text += "pcscd: " + mPcscd->output();
    if (mTray)
        text += "tray: " + mTray->output();
    const std::string log = readFile(mDirectory + "/orvalrd.log");
    if (!log.empty())
        text += "driver log:\n" + log;
    return text;
}

} // namespace pcscd_testing
