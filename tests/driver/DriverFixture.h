#pragma once

// The driver library as the framework's host runs it: loaded from its file,
// with a registry of its own whose settings send the log to a file that the
// test reads, private pipe names, an empty drive table that the test fills
// with simulated cards, and the sleeps of the driver's threads routed
// through DriverSleeper. The wall clock stands still, so that the standby
// detectors of the driver and its card engines, which start with the driver
// and the engines, never take a busy machine for a system sleep. The test
// reaches the driver only through the host, the library's exports and the
// platform they share.

#include "DriverSleeper.h"
#include "support/ChipCommandBytes.h"
#include "support/HostRequests.h"
#include "support/IoControlInput.h"
#include "support/StillWallClock.h"

#include <ksPCSC/Source/DriverClassId.h>

#include <cardsim/Card.h>
#include <cardsim/Chip.h>

#include <host/DriverHost.h>
#include <host/DriverLibrary.h>

#include <platform/Drives.h>
#include <platform/SmartcardIoctl.h>
#include <platform/Win32Module.h>
#include <platform/testing/ManualClock.h>
#include <platform/testing/PipeNamespace.h>
#include <platform/testing/RegistrySandbox.h>
#include <platform/testing/TemporaryDirectory.h>
#include <platform/testing/TraceController.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace driver_testing {

using Bytes = std::vector<BYTE>;
using platform::ComPtr;
using platform::host::IoControl;
using platform::umdf::RequestResult;
using io_control_input::le32;
using io_control_input::transmitInput;
using chip_commands::selectApplicationBytes;

/// The time cap of every wait for the driver.
constexpr std::chrono::seconds WAIT_CAP{20};
constexpr unsigned WAIT_CAP_MS = 20000;

const char* const DRIVER_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\kestrova Tessaline";

/// A reference of the test's own to the loaded driver library: while it is
/// held, unloading by the host leaves the library's code and static objects
/// in place. Also reaches the library's entry function.
class LibraryHold
{
public:
    explicit LibraryHold(const std::string& path) : mHandle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
    {
        if (mHandle == nullptr)
            throw std::runtime_error(std::string("cannot load the driver library: ") + dlerror());
    }
    ~LibraryHold() { dlclose(mHandle); }
    LibraryHold(const LibraryHold&) = delete;
    LibraryHold& operator=(const LibraryHold&) = delete;

    BOOL callDllMain(DWORD reason) const
    {
        using EntryFunction = BOOL (*)(HINSTANCE, DWORD, LPVOID);
        const auto entry = reinterpret_cast<EntryFunction>(dlsym(mHandle, "DllMain"));
        if (entry == nullptr)
            throw std::runtime_error("the driver library has no DllMain");
        return entry(mHandle, reason, nullptr);
    }

private:
    void* mHandle;
};

class DriverFixture : public ::testing::Test
{
protected:
    DriverFixture()
    {
        platform::DriveTable::clear();
        platform::testing::forgetEndedTraceRegistrations();
        setLogLevel("DEBUG");
        mRegistry.setString(DRIVER_KEY, "LogFilter", "");
        mRegistry.setString(DRIVER_KEY, "LogFile", logFile());
    }
    ~DriverFixture() override
    {
        if (mHost && mHost->isRunning())
        {
            EXPECT_EQ(std::vector<std::string>{}, stopHost());
        }
        mHost.reset();
        mCard.reset();
        platform::DriveTable::clear();
    }

    /// Takes effect at the library's next configuration.
    void setLogLevel(const std::string& level) { mRegistry.setString(DRIVER_KEY, "LogLevel", level); }

    std::string logFile() const { return mLogDirectory.path() + "/orvalrd.log"; }
    std::string logText() const
    {
        std::ifstream in(logFile());
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> logLinesWith(const std::string& part) const
    {
        std::vector<std::string> lines;
        std::istringstream in(logText());
        for (std::string line; std::getline(in, line);)
            if (line.find(part) != std::string::npos)
                lines.push_back(line);
        return lines;
    }
    std::size_t countInLog(const std::string& part) const { return logLinesWith(part).size(); }
    /// Waits (at most the cap) until the log holds the text.
    bool waitForLog(const std::string& part) const
    {
        return eventually([&] { return countInLog(part) != 0; }, WAIT_CAP);
    }

    /// Loads the library into the host and starts it as the framework
    /// does; returns once the card detection task waits in its first pause.
    void startHost()
    {
        platform::host::HostOptions options;
        options.libraryPath = ORVALRD_PATH;
        options.driverClass = CLSID_VirtualSCReaderDriver;
        options.completionTimeout = std::chrono::seconds(10);
        mHost.emplace(options);
        mHost->start();
        ASSERT_TRUE(mSleeper.pauses().waitForRequests(1, WAIT_CAP_MS))
            << "the card detection task did not start";
    }
    /// Shuts the driver down and unloads it; returns the host's findings.
    /// The detection task runs freely from here on, so that it can end.
    std::vector<std::string> stopHost()
    {
        mSleeper.freeRunPauses();
        return mHost->stop();
    }

    /// Lets the detection task out of the pause it waits in; returns once it
    /// waits in the next one, having run one pass.
    void pass()
    {
        const std::size_t before = mSleeper.pauses().requestCount();
        mSleeper.pauses().release(1);
        ASSERT_TRUE(mSleeper.pauses().waitForRequests(before + 1, WAIT_CAP_MS)) << "the pass did not end";
    }

    IoControl send(ULONG code, const Bytes& input, SIZE_T outputSize)
    {
        return mHost->sendIoControl(code, input, outputSize);
    }
    static RequestResult waitFor(const IoControl& request) { return waitForRequest(request, WAIT_CAP); }
    RequestResult ioctl(ULONG code, const Bytes& input, SIZE_T outputSize)
    {
        return waitFor(send(code, input, outputSize));
    }

    cardsim::Card& insertCard(char letter = 'E') { return mCard.emplace(cardsim::Generation::V4, letter); }

    platform::testing::TemporaryDirectory mLogDirectory;
    platform::testing::RegistrySandbox mRegistry;
    platform::testing::PipeNamespace mPipes;
    platform::testing::ManualClock mClock;
    DriverSleeper mSleeper{mClock};
    StillWallClock mStillWallClock;
    std::optional<platform::host::DriverHost> mHost;
    std::optional<cardsim::Card> mCard;
};

} // namespace driver_testing
