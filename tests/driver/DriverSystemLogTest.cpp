// The driver library in the host with the system log caught: what reaches
// the system log while no log file works, and when the log file stops
// taking lines.

#include "DriverFixture.h"

#include <platform/testing/EventLogRecorder.h>

#include <Poco/Message.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace driver_testing {
namespace {

/// Catches the system log from before the driver starts until after it has
/// stopped: a base class, so that it outlives the fixture's host.
struct CaughtSystemLog
{
    platform::testing::EventLogRecorder mSystemLog;
};

class DriverSystemLogTest : protected CaughtSystemLog, public DriverFixture
{
protected:
    std::size_t countInSystemLog(const std::string& part) const
    {
        const auto entries = mSystemLog.entries();
        return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const auto& entry) {
            return entry.text.find(part) != std::string::npos;
        }));
    }
    bool waitForSystemLog(const std::string& part) const
    {
        return eventually([&] { return countInSystemLog(part) != 0; }, WAIT_CAP);
    }
    /// The entries below Warning, which the system log must never take.
    std::vector<std::string> entriesBelowWarning() const
    {
        std::vector<std::string> texts;
        for (const auto& entry : mSystemLog.entries())
            if (entry.priority > Poco::Message::PRIO_WARNING)
                texts.push_back(entry.text);
        return texts;
    }
    static std::string read(const std::string& path)
    {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void getState(int times)
    {
        for (int i = 0; i < times; ++i)
        {
            const RequestResult result = ioctl(IOCTL_SMARTCARD_GET_STATE, {}, 4);
            ASSERT_EQ(S_OK, result.status);
        }
    }
};

TEST_F(DriverSystemLogTest, BelowWarningNothingReachesTheSystemLogBeforeALogFileWorks)
{
    // Start-up falls back for a log file in a missing directory; the first
    // pass of the configuration task applies TRACE, and fails on the file.
    const std::string directory = mLogDirectory.path() + "/missing";
    const std::string file = directory + "/orvalrd.log";
    setLogLevel("TRACE");
    mRegistry.setString(DRIVER_KEY, "LogFile", file);
    startHost();
    ASSERT_TRUE(waitForSystemLog(", error on changing log file: 'File not found: " + file + "', "));

    getState(3);
    pass();
    EXPECT_EQ(std::vector<std::string>{}, entriesBelowWarning());
    EXPECT_EQ(0u, countInSystemLog("get state: "));

    // Once the directory exists the file takes the lines at TRACE.
    std::filesystem::create_directory(directory);
    ASSERT_TRUE(eventually([&] { return read(file).find("') as the current log file") != std::string::npos; },
                           WAIT_CAP));
    getState(1);
    const std::string text = read(file);
    EXPECT_NE(std::string::npos, text.find(", Trace      , --> "));
    EXPECT_NE(std::string::npos, text.find("get state: no active ks-Card present -> SCARD_ABSENT, "));
    EXPECT_EQ(std::vector<std::string>{}, entriesBelowWarning());
    EXPECT_EQ(std::vector<std::string>{}, stopHost());
}

TEST_F(DriverSystemLogTest, ALogFileThatStopsWorkingIsReportedOnceAndTheLostLinesCounted)
{
    const std::string directory = mLogDirectory.path() + "/logs";
    const std::string file = directory + "/orvalrd.log";
    std::filesystem::create_directory(directory);
    mRegistry.setString(DRIVER_KEY, "LogFile", file);
    startHost();
    getState(1);
    ASSERT_NE(std::string::npos, read(file).find(", get state: "));

    std::filesystem::remove_all(directory);
    getState(3);
    const std::string report = ", Warning    , cannot write log file '" + file + "': File not found: " + file + ", ";
    EXPECT_EQ(1u, countInSystemLog(report));
    getState(3);

    std::filesystem::create_directory(directory);
    getState(1);
    const std::string text = read(file);
    const std::string lossStart = ", Warning    , lost ";
    const std::string lossEnd = " log lines while log file '" + file + "' could not be written, ";
    const std::size_t loss = text.find(lossStart);
    ASSERT_NE(std::string::npos, loss) << text;
    const std::size_t count = loss + lossStart.size();
    ASSERT_EQ(text.find(lossEnd, count), text.find_first_not_of("0123456789", count)) << text;
    EXPECT_GE(std::stoul(text.substr(count)), 6u) << "each of the six requests logged at Debug";
    EXPECT_LT(loss, text.find(", get state: ")) << "the count comes before the first line after the outage";
    EXPECT_EQ(1u, countInSystemLog(report)) << "one report for the whole outage";
    EXPECT_EQ(1u, countInSystemLog("cannot write log file"));
    EXPECT_EQ(std::vector<std::string>{}, entriesBelowWarning());
    EXPECT_EQ(std::vector<std::string>{}, stopHost());
}

} // namespace
} // namespace driver_testing
