// The tray's side of a private pcsc-lite daemon that does not list the
// reader (started before the reader's entry was installed, or one that
// serves other readers only): the platform's smart card calls report the
// reader as unknown, and the tray program shows what the driver, running
// in the driver host, reports. Beside it, the sandbox's own promise: its
// clients meet its daemon whatever the caller's environment names and
// whatever other programs do to the machine's /run, and it leaves that
// /run as it found it.

#include "PcscdSandbox.h"
#include "support/ScopedEnvironment.h"

#include <ksPCSC/Source/DriverClassId.h>

#include <platform/WinSCard.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

using namespace pcscd_testing;

namespace {

const WCHAR READER[] = u"kestrova Tessaline 0001 0";

/// The daemon running without the reader, with a V4 card inserted.
class PcscdWithoutReaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        try
        {
            mSandbox.emplace();
            mSandbox->insertCard("V4");
            mSandbox->startPcscdWithoutReader();
        }
        catch (const SandboxUnavailable& e)
        {
            mSandbox.reset();
            GTEST_SKIP() << e.what();
        }
        catch (const std::exception& e)
        {
            FAIL() << e.what();
        }
    }

    void TearDown() override
    {
        if (!mSandbox)
            return;
        mSandbox->stopTray();
        stopDriverHost();
        mSandbox->stopPcscd(SIGTERM);
        if (HasFailure())
            std::cout << mSandbox->transcript() << std::endl;
        mSandbox.reset();
    }

    /// The driver library in the driver host, as a program of its own that
    /// reads its commands from a pipe that this test holds open: it runs
    /// until the test closes the pipe.
    void startDriverHost()
    {
        const std::string commands = mSandbox->directory() + "/kshost-commands";
        ASSERT_EQ(0, ::mkfifo(commands.c_str(), 0600));
        // Read and write, so that the open does not wait for the host.
        mCommands = ::open(commands.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_LE(0, mCommands);
        ChildProcess::Options options;
        options.arguments = {"/bin/sh", "-c", "exec \"$0\" --clsid \"$1\" \"$2\" < \"$3\"", KSHOST_PROGRAM,
                             KS_VIRTUAL_SC_READER_DRIVER_CLSID_TEXT, ORVALRD_LIBRARY, commands};
        options.environment = mSandbox->programEnvironment();
        mDriverHost.emplace(options);
    }

    /// Ends the host's input: it shuts the driver down and ends.
    void stopDriverHost()
    {
        if (mCommands >= 0)
            ::close(mCommands);
        mCommands = -1;
        if (!mDriverHost)
            return;
        const auto status = mDriverHost->waitForEnd(CAP);
        EXPECT_EQ(std::optional<int>(0), status) << "kshost: " << mDriverHost->output();
        mDriverHost.reset();
    }

    /// A client of this process establishes a context with the daemon.
    void expectClientReachesTheDaemon()
    {
        SCARDCONTEXT context = 0;
        const LONG result = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
        EXPECT_EQ(SCARD_S_SUCCESS, result) << mSandbox->transcript();
        if (result == SCARD_S_SUCCESS)
        {
            EXPECT_EQ(SCARD_S_SUCCESS, SCardReleaseContext(context));
        }
    }

    /// Starts the driver host and the tray program: the tray shows the card
    /// that the driver reports, and the system error only until it first
    /// read the reader's state.
    void expectTrayShowsTheCardThatTheDriverReports()
    {
        ASSERT_NO_FATAL_FAILURE(startDriverHost());
        ChildProcess& tray = mSandbox->startTray();
        const std::size_t inserted = tray.waitForOutput("\"kestrova PC/SC QZ Status - Card [E] inserted\"");
        ASSERT_NE(std::string::npos, inserted) << mSandbox->transcript();

        const std::string output = tray.output();
        const std::size_t firstChange = output.find("tray icon changed");
        ASSERT_NE(std::string::npos, firstChange) << output;
        EXPECT_EQ(std::string::npos, output.find("System error", firstChange)) << output;
        std::cout << output.substr(0, inserted) << std::endl;
    }

    std::optional<PcscdSandbox> mSandbox;
    std::optional<ChildProcess> mDriverHost;
    int mCommands = -1;
};

/// The daemon without the reader, for a test started from a shell that
/// points pcsc-lite's clients at another daemon's socket, as ./run offers
/// for reaching its daemon.
class PcscdWithoutReaderCallerPointsElsewhereTest : public PcscdWithoutReaderTest
{
protected:
    void SetUp() override
    {
        mEnvironment.set("PCSCLITE_CSOCK_NAME", "/nonexistent/kestrova-run/pcscd/pcscd.comm");
        PcscdWithoutReaderTest::SetUp();
    }

    ScopedEnvironment mEnvironment;
};

/// Another program of the machine, outside the sandbox's namespace: a
/// thread that stays in the namespace it was made in and does there what it
/// is asked to, such as the clean-up of ./run, which removes the /run/pcscd
/// that it made while other programs may have mounts of their own over it.
class OtherProgram
{
public:
    OtherProgram() : mThread([this] { serve(); }) {}
    ~OtherProgram()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mEnd = true;
        }
        mChanged.notify_all();
        mThread.join();
    }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    /// Runs the call on the program's thread and returns its result, or
    /// ETIMEDOUT when it did not end within the cap.
    int run(std::function<int()> call)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mCall = std::move(call);
        mResult.reset();
        mChanged.notify_all();
        mChanged.wait_for(lock, CAP, [this] { return mResult.has_value(); });
        return mResult.value_or(ETIMEDOUT);
    }

    /// Removes /run/pcscd as the program sees it: 0, or rmdir's errno.
    int removeSocketDirectory()
    {
        return run([] { return ::rmdir("/run/pcscd") == 0 ? 0 : errno; });
    }

    /// 0 when the program sees /run/pcscd, else lstat's errno.
    int lookAtSocketDirectory()
    {
        return run([] {
            struct stat status{};
            return ::lstat("/run/pcscd", &status) == 0 ? 0 : errno;
        });
    }

private:
    void serve()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;)
        {
            mChanged.wait(lock, [this] { return mCall || mEnd; });
            if (mEnd)
                return;
            mResult = mCall();
            mCall = nullptr;
            mChanged.notify_all();
        }
    }

    std::mutex mMutex; // guards what follows
    std::condition_variable mChanged;
    std::function<int()> mCall;
    std::optional<int> mResult;
    bool mEnd = false;
    std::thread mThread; // last: it starts with the members above made
};

/// The daemon without the reader on a machine whose /run another program
/// sees and changes. That /run is a file system of this test's own, made
/// before the sandbox in a namespace between the process's and the
/// sandbox's, so that the other program reaches no program of the real
/// machine. It holds a file, a directory with a file system mounted in it,
/// and a link, and /run/pcscd when the fixture says so.
class PcscdBesideAnotherProgramTest : public PcscdWithoutReaderTest
{
protected:
    explicit PcscdBesideAnotherProgramTest(bool socketDirectoryThere)
        : mSocketDirectoryThere(socketDirectoryThere)
    {
    }

    void SetUp() override
    {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no mount namespace of its own can be made here: " << std::strerror(errno);
        ASSERT_EQ(0, ::mount("kestrova-machine-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755"))
            << std::strerror(errno);
        mMachineRunMounted = true;
        ASSERT_TRUE(writeText("/run/machine-file", "file\n"));
        ASSERT_EQ(0, ::mkdir("/run/machine-directory", 0755)) << std::strerror(errno);
        ASSERT_EQ(0, ::mkdir("/run/machine-directory/mounted", 0755)) << std::strerror(errno);
        ASSERT_EQ(0, ::mount("kestrova-machine-lock", "/run/machine-directory/mounted", "tmpfs",
                             MS_NOSUID | MS_NODEV, "mode=755"))
            << std::strerror(errno);
        ASSERT_TRUE(writeText("/run/machine-directory/mounted/file", "mounted\n"));
        ASSERT_EQ(0, ::symlink("machine-directory", "/run/machine-link")) << std::strerror(errno);
        if (mSocketDirectoryThere)
        {
            ASSERT_EQ(0, ::mkdir("/run/pcscd", 0755)) << std::strerror(errno);
        }
        mOtherProgram.emplace();
        PcscdWithoutReaderTest::SetUp();
    }

    void TearDown() override
    {
        PcscdWithoutReaderTest::TearDown();
        mOtherProgram.reset();
        // The sandbox's namespace still shows the stand-in: the machine's
        // own /run comes back for the tests after this one.
        if (mMachineRunMounted)
        {
            EXPECT_EQ(0, ::umount2("/run", MNT_DETACH)) << std::strerror(errno);
        }
    }

    static bool writeText(const std::string& path, const std::string& text)
    {
        std::ofstream file(path);
        file << text;
        return static_cast<bool>(file);
    }

    static std::string readText(const std::string& path)
    {
        std::ifstream file(path);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    const bool mSocketDirectoryThere;
    std::optional<OtherProgram> mOtherProgram;
    bool mMachineRunMounted = false;
};

/// The machine has /run/pcscd, as ./run makes it (or a system pcscd), and
/// another program removes it while the sandbox runs, as ./run's clean-up
/// does.
class PcscdSocketDirectoryRemovedOutsideTest : public PcscdBesideAnotherProgramTest
{
public:
    PcscdSocketDirectoryRemovedOutsideTest() : PcscdBesideAnotherProgramTest(true) {}
};

/// The machine has no /run/pcscd.
class PcscdOnAMachineWithoutSocketDirectoryTest : public PcscdBesideAnotherProgramTest
{
public:
    PcscdOnAMachineWithoutSocketDirectoryTest() : PcscdBesideAnotherProgramTest(false) {}
};

TEST_F(PcscdWithoutReaderTest, ReaderThatTheDaemonDoesNotListIsUnknownAndTheWaitGoesOn)
{
    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context));

    SCARD_READERSTATEW state{};
    state.szReader = READER;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    ASSERT_EQ(SCARD_S_SUCCESS, SCardGetStatusChangeW(context, 0, &state, 1));
    EXPECT_EQ(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED, state.dwEventState);
    EXPECT_EQ(0u, state.cbAtr);

    // Known to be unknown: nothing changes, through the daemon's wait and
    // the re-reads of the in-use state, until the time is up.
    state.dwCurrentState = state.dwEventState;
    EXPECT_EQ(SCARD_E_TIMEOUT, SCardGetStatusChangeW(context, 3 * 250 + 100, &state, 1));
    EXPECT_EQ(SCARD_S_SUCCESS, SCardReleaseContext(context));
}

TEST_F(PcscdWithoutReaderTest, TrayShowsTheCardThatTheDriverReports)
{
    expectTrayShowsTheCardThatTheDriverReports();
}

// The sandbox's clients, in this process and started by it, meet the
// sandbox's daemon whatever socket the caller's environment names.
TEST_F(PcscdWithoutReaderCallerPointsElsewhereTest, ClientsAndTheTrayMeetTheSandboxsDaemon)
{
    expectClientReachesTheDaemon();
    expectTrayShowsTheCardThatTheDriverReports();
}

// The sandbox's /run/pcscd must not hang on the machine's directory: the
// kernel drops a mount over a directory, in every namespace, when another
// program removes the directory. Then the clients found no daemon, the tray
// showed the system error for good, and a daemon started afterwards
// listened outside the sandbox.
TEST_F(PcscdSocketDirectoryRemovedOutsideTest, ClientsTheTrayAndARestartedDaemonStillMeetInTheSandbox)
{
    const int removal = mOtherProgram->removeSocketDirectory();
    ASSERT_EQ(0, removal) << "the machine's /run/pcscd stayed: " << std::strerror(removal);
    expectClientReachesTheDaemon();
    expectTrayShowsTheCardThatTheDriverReports();

    mSandbox->stopTray();
    mSandbox->stopPcscd(SIGTERM);
    try
    {
        mSandbox->startPcscdWithoutReader();
    }
    catch (const std::exception& e)
    {
        FAIL() << e.what();
    }
    expectClientReachesTheDaemon();
}

// The sandbox shows the machine's /run but for pcscd's socket directory,
// and makes nothing there: sandboxes that run at once, and ./run, each
// find the machine's /run as it was.
TEST_F(PcscdOnAMachineWithoutSocketDirectoryTest, SandboxShowsTheMachinesRunAndLeavesItAsItWas)
{
    EXPECT_EQ("file\n", readText("/run/machine-file"));
    EXPECT_EQ("mounted\n", readText("/run/machine-directory/mounted/file"));
    EXPECT_EQ("mounted\n", readText("/run/machine-link/mounted/file"));
    EXPECT_EQ(ENOENT, mOtherProgram->lookAtSocketDirectory()) << "the sandbox made the machine's /run/pcscd";

    mSandbox.reset();
    EXPECT_EQ(ENOENT, mOtherProgram->lookAtSocketDirectory()) << "the sandbox left /run/pcscd on the machine";
    struct stat status{};
    EXPECT_NE(0, ::lstat("/run/pcscd", &status)) << "the sandbox's /run outlived it";
}

} // namespace
