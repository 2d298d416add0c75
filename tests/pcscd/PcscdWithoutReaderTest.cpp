// The tray's side of a private pcsc-lite daemon that does not list the
// reader (started before the reader's entry was installed, or one that
// serves other readers only): the platform's smart card calls report the
// reader as unknown, and the tray program shows what the driver, running
// in the driver host, reports.

#include "PcscdSandbox.h"

#include <ksPCSC/Source/DriverClassId.h>

#include <platform/WinSCard.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>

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

    std::optional<PcscdSandbox> mSandbox;
    std::optional<ChildProcess> mDriverHost;
    int mCommands = -1;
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
    ASSERT_NO_FATAL_FAILURE(startDriverHost());
    ChildProcess& tray = mSandbox->startTray();
    const std::size_t inserted = tray.waitForOutput("\"kestrova PC/SC QZ Status - Card [E] inserted\"");
    ASSERT_NE(std::string::npos, inserted) << mSandbox->transcript();

    // The system error shows only until the reader's state was first read.
    const std::string output = tray.output();
    const std::size_t firstChange = output.find("tray icon changed");
    ASSERT_NE(std::string::npos, firstChange) << output;
    EXPECT_EQ(std::string::npos, output.find("System error", firstChange)) << output;
    std::cout << output.substr(0, inserted) << std::endl;
}

} // namespace
