#include <Foundation/FileLogChannel.h>

#include <kestrova/LogChannels.h>
#include <kestrova/Logger.h>

#include <platform/Win32Error.h>
#include <platform/Win32Thread.h>
#include <platform/testing/EventLogRecorder.h>
#include <platform/testing/TemporaryDirectory.h>

#include "support/LogCapture.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/SplitterChannel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kestrova;

TEST(LogChannelsTest, ConstantsSelectTheirOutputs)
{
    const struct { const char* name; LogChannels channels; bool file, systemLog, console; } cases[] = {
        {"NONE", LogChannels::NONE, false, false, false},
        {"FILE", LogChannels::FILE, true, false, false},
        {"SYSTEM_LOG", LogChannels::SYSTEM_LOG, false, true, false},
        {"CONSOLE", LogChannels::CONSOLE, false, false, true},
        {"FILE_SYSTEM_LOG", LogChannels::FILE_SYSTEM_LOG, true, true, false},
        {"FILE_CONSOLE", LogChannels::FILE_CONSOLE, true, false, true},
        {"SYSTEM_LOG_CONSOLE", LogChannels::SYSTEM_LOG_CONSOLE, false, true, true},
        {"ALL", LogChannels::ALL, true, true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.file, c.channels.getFile());
        EXPECT_EQ(c.systemLog, c.channels.getSystemLog());
        EXPECT_EQ(c.console, c.channels.getConsole());
    }
}

TEST(FileChannelConfigTest, DefaultsAndTheDriversForm)
{
    const Logger::FileChannelConfig defaults;
    EXPECT_EQ("utc", defaults.getTimes());
    EXPECT_EQ("kestrovacpplibs.log", defaults.getPath());
    EXPECT_EQ("daily", defaults.getRotation());
    EXPECT_EQ("timestamp", defaults.getArchive());
    EXPECT_EQ("14", defaults.getPurgeCount());

    const Logger::FileChannelConfig driver("local", "/var/log/driver.log", false);
    EXPECT_EQ("local", driver.getTimes());
    EXPECT_EQ("/var/log/driver.log", driver.getPath());
    EXPECT_EQ("daily", driver.getRotation());
}

TEST(FileChannelConfigTest, ProcessIdGoesIntoTheFileNameOnly)
{
    char pid[32];
    std::snprintf(pid, sizeof pid, "-pid_0x%016llX",
                  static_cast<unsigned long long>(GetCurrentProcessId()));
    const std::string s = pid;
    const struct { const char* path; std::string expected; } cases[] = {
        {"kestrovacpplibs.log", "kestrovacpplibs" + s + ".log"},
        {"/var/log/driver.1.log", "/var/log/driver.1" + s + ".log"},
        {"driver", "driver" + s},
        {"/var/logs.d/driver", "/var/logs.d/driver" + s},
        {"logs.d\\driver", "logs.d\\driver" + s},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.expected, Logger::FileChannelConfig("utc", c.path, true).getPath());
    }
}

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// How many descriptors of this process refer to the file.
int openDescriptors(const std::string& path)
{
    const auto target = std::filesystem::weakly_canonical(path);
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        std::error_code error;
        const auto link = std::filesystem::read_symlink(entry.path(), error);
        if (!error && link == target)
            ++count;
    }
    return count;
}

} // namespace

// Log outputs into a temporary directory, the event log into memory.
class LogOutputsTest : public ::testing::Test
{
protected:
    LogOutputsTest() { Logger::setLevel(PRIO_TRACE); }

    std::string path(const std::string& name) const { return Poco::Path(mDir.path(), name).toString(); }
    void useFile(const std::string& name)
    {
        Logger::setFileChannelConfig(Logger::FileChannelConfig("utc", path(name), false));
    }

    platform::testing::TemporaryDirectory mDir;
    platform::testing::EventLogRecorder mEventLog;
    Logger mLogger{"kestrova.Smartcard.SdxFile"};
    LoggingStateGuard mLogging;   // goes first: the outputs go before the directory and the recorder
};

TEST_F(LogOutputsTest, FileIsOpenOnlyWhileALineIsWritten)
{
    useFile("driver.log");
    Logger::setChannels(LogChannels::FILE);
    mLogger.log(KS_HERE, "first", PRIO_DEBUG);
    EXPECT_NE(std::string::npos, readFile(path("driver.log")).find(", first, LogOutputsTest.cpp("));
    EXPECT_EQ(0, openDescriptors(path("driver.log")));

    Poco::File(path("driver.log")).remove();
    mLogger.log(KS_HERE, "second", PRIO_DEBUG);
    const std::string text = readFile(path("driver.log"));
    EXPECT_EQ(std::string::npos, text.find("first"));
    EXPECT_NE(std::string::npos, text.find(", second, "));
    EXPECT_EQ(0, openDescriptors(path("driver.log")));
}

TEST_F(LogOutputsTest, NewFileSettingsApplyAtTheNextSetChannels)
{
    useFile("old.log");
    Logger::setChannels(LogChannels::FILE);
    useFile("new.log");
    mLogger.log(KS_HERE, "still old", PRIO_DEBUG);
    EXPECT_FALSE(Poco::File(path("new.log")).exists());
    Logger::setChannels(LogChannels::FILE);
    mLogger.log(KS_HERE, "now new", PRIO_DEBUG);
    EXPECT_NE(std::string::npos, readFile(path("old.log")).find("still old"));
    EXPECT_NE(std::string::npos, readFile(path("new.log")).find("now new"));
    EXPECT_EQ(std::string::npos, readFile(path("old.log")).find("now new"));
}

TEST_F(LogOutputsTest, EveryOutputGetsTheLineAndNoneDropsThemAll)
{
    std::ostringstream console;
    std::streambuf* const saved = std::clog.rdbuf(console.rdbuf());
    useFile("all.log");
    Logger::setChannels(LogChannels::ALL);
    // Writing a line to every output leaves the thread's last error alone.
    SetLastError(ERROR_SHARING_VIOLATION);
    mLogger.log(KS_HERE, "everywhere", PRIO_WARNING);
    Logger("kestrova.Other").log(KS_HERE, "from another source", PRIO_ERROR);
    EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
    Logger::setChannels(LogChannels::NONE);
    mLogger.log(KS_HERE, "nowhere", PRIO_WARNING);
    std::clog.rdbuf(saved);

    for (const std::string& output : {readFile(path("all.log")), console.str()})
    {
        EXPECT_NE(std::string::npos, output.find(", everywhere, LogOutputsTest.cpp("));
        EXPECT_NE(std::string::npos, output.find(", from another source, "));
        EXPECT_EQ(std::string::npos, output.find("nowhere"));
    }
    const auto entries = mEventLog.entries();
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("kestrova.Smartcard.SdxFile", entries[0].source);
    EXPECT_EQ("Application", entries[0].logFile);
    EXPECT_EQ(Poco::Message::PRIO_WARNING, entries[0].priority);
    EXPECT_NE(std::string::npos, entries[0].text.find(", Warning    , everywhere, "));
    EXPECT_EQ("kestrova.Other", entries[1].source);
    EXPECT_EQ(Poco::Message::PRIO_ERROR, entries[1].priority);
}

TEST_F(LogOutputsTest, TheEventLogTakesOnlyWarningAndMoreSevereLinesWhateverTheLevel)
{
    Logger::setChannels(LogChannels::SYSTEM_LOG);
    for (int priority = PRIO_FATAL; priority <= PRIO_TRACE; ++priority)
        mLogger.log(KS_HERE, "at priority " + std::to_string(priority), priority);

    const auto entries = mEventLog.entries();
    ASSERT_EQ(4u, entries.size());
    for (int priority = PRIO_FATAL; priority <= PRIO_WARNING; ++priority)
    {
        SCOPED_TRACE(priority);
        const auto& entry = entries[static_cast<std::size_t>(priority - 1)];
        EXPECT_EQ(priority, entry.priority);
        EXPECT_NE(std::string::npos, entry.text.find(", at priority " + std::to_string(priority) + ", "));
    }
}

TEST_F(LogOutputsTest, EmptySettingsKeepPocosDefaultsAndBadOnesAreRefused)
{
    Logger::setFileChannelConfig(Logger::FileChannelConfig("", path("empty-times.log"), false));
    Logger::setChannels(LogChannels::FILE);
    mLogger.log(KS_HERE, "written", PRIO_DEBUG);
    EXPECT_NE(std::string::npos, readFile(path("empty-times.log")).find("written"));

    Logger::setFileChannelConfig(Logger::FileChannelConfig("sometimes", path("bad.log"), false));
    EXPECT_THROW(Logger::setChannels(LogChannels::FILE), Poco::Exception);
}

TEST_F(LogOutputsTest, UnwritableFileDropsTheLineAndTheNextLineTriesAgain)
{
    // Log calls come from destructors and framework callbacks: a log file
    // that cannot be opened must not fail them.
    useFile("missing-dir/driver.log");
    Logger::setChannels(LogChannels::FILE);
    EXPECT_NO_THROW(mLogger.log(KS_HERE, "dropped", PRIO_DEBUG));

    Poco::File(path("missing-dir")).createDirectories();
    mLogger.log(KS_HERE, "written", PRIO_DEBUG);
    const std::string text = readFile(path("missing-dir/driver.log"));
    EXPECT_EQ(std::string::npos, text.find("dropped"));
    EXPECT_NE(std::string::npos, text.find(", written, "));
    EXPECT_EQ(0, openDescriptors(path("missing-dir/driver.log")));
}

TEST_F(LogOutputsTest, AnOutageOfTheFileIsReportedOnceAndItsLostLinesCountedInTheFile)
{
    // Faults that the root user meets as well: permission bits would not stop it.
    const struct
    {
        const char* name;
        std::string reason;   // after the file's path
        std::function<void(const std::string& directory, const std::string& file)> apply, undo;
    } faults[] = {
        {"its directory removed", "File not found: ",
         [](const std::string& directory, const std::string&) { Poco::File(directory).remove(true); },
         [](const std::string& directory, const std::string&) { Poco::File(directory).createDirectories(); }},
        {"a directory in its place", "Cannot open file: not a file: ",
         [](const std::string&, const std::string& file) {
             Poco::File(file).remove();
             Poco::File(file).createDirectory();
         },
         [](const std::string&, const std::string& file) { Poco::File(file).remove(); }},
        {"a full disk", "Cannot write file: ",
         [](const std::string&, const std::string& file) {
             Poco::File(file).remove();
             std::filesystem::create_symlink("/dev/full", file);
         },
         [](const std::string&, const std::string& file) { Poco::File(file).remove(); }},
    };
    for (const auto& fault : faults)
    {
        SCOPED_TRACE(fault.name);
        if (fault.name == std::string("a full disk") && !std::filesystem::exists("/dev/full"))
            continue;   // no such device here
        const std::string directory = path(fault.name);
        const std::string file = directory + "/driver.log";
        Poco::File(directory).createDirectories();
        useFile(fault.name + std::string("/driver.log"));
        Logger::setChannels(LogChannels::FILE);
        mLogger.log(KS_HERE, "before the outage", PRIO_DEBUG);
        ASSERT_NE(std::string::npos, readFile(file).find("before the outage"));
        const std::size_t entriesBefore = mEventLog.entries().size();

        fault.apply(directory, file);
        mLogger.log(KS_HERE, "gone 1", PRIO_DEBUG);
        Logger::setChannels(LogChannels::FILE);   // a new output in the middle of the outage
        mLogger.log(KS_HERE, "gone 2", PRIO_ERROR);
        mLogger.log(KS_HERE, "gone 3", PRIO_TRACE);

        const auto entries = mEventLog.entries();
        ASSERT_EQ(entriesBefore + 1, entries.size()) << "one report for the whole outage";
        EXPECT_EQ("kestrova.Logger", entries.back().source);
        EXPECT_EQ(Poco::Message::PRIO_WARNING, entries.back().priority);
        EXPECT_NE(std::string::npos, entries.back().text.find(", Warning    , cannot write log file '" + file
                                                              + "': " + fault.reason + file + ", "))
            << entries.back().text;

        fault.undo(directory, file);
        mLogger.log(KS_HERE, "after the outage", PRIO_DEBUG);
        const std::string text = readFile(file);
        const std::size_t loss =
            text.find(", Warning    , lost 3 log lines while log file '" + file + "' could not be written, ");
        ASSERT_NE(std::string::npos, loss) << text;
        EXPECT_NE(std::string::npos, text.find(", kestrova.Logger ", text.rfind('\n', loss)));
        EXPECT_LT(loss, text.find(", after the outage, "));
        EXPECT_EQ(std::string::npos, text.find("gone"));
        EXPECT_EQ(entriesBefore + 1, mEventLog.entries().size()) << "nothing more to the event log";

        // The next outage is another one.
        fault.apply(directory, file);
        mLogger.log(KS_HERE, "gone again", PRIO_DEBUG);
        EXPECT_EQ(entriesBefore + 2, mEventLog.entries().size());
        fault.undo(directory, file);
        mLogger.log(KS_HERE, "back again", PRIO_DEBUG);
        EXPECT_NE(std::string::npos, readFile(file).find(", lost 1 log line while log file '" + file + "' could not be written, "));
    }
}

TEST_F(LogOutputsTest, ReportingALostLineTakesNoLockThatReleasingAPipelineHolds)
{
    // POCO releases a logger's pipeline under its registry's lock, and the
    // pipeline's splitter then takes its own lock to close: a library that is
    // loaded a second time replaces the pipeline of its first load this way.
    // Both reports of an outage run under that splitter's lock: the one of
    // the first lost line, and the count of lost lines written before the
    // first line that reaches the file again. Looking a logger up in either
    // took the two locks the other way round, which ThreadSanitizer reports
    // as a potential deadlock.
    const std::string owner = "kestrova.Foundation.ReplacedPipeline";
    const std::string file = path("missing-dir/driver.log");
    {
        Poco::AutoPtr<Poco::SplitterChannel> outputs(new Poco::SplitterChannel());
        Poco::AutoPtr<FileLogChannel> output(new FileLogChannel());
        output->setProperty("path", file);
        outputs->addChannel(output);
        Poco::Logger::get(owner).setChannel(outputs);   // from now on the only reference
    }
    std::thread([&owner] { Poco::Logger::get(owner).warning("lost"); }).join();
    const auto entries = mEventLog.entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_NE(std::string::npos, entries[0].text.find(", cannot write log file '")) << entries[0].text;

    Poco::File(path("missing-dir")).createDirectories();
    std::thread([&owner] { Poco::Logger::get(owner).warning("back"); }).join();
    const std::string text = readFile(file);
    const std::size_t loss = text.find(", lost 1 log line while log file '" + file + "' could not be written, ");
    EXPECT_NE(std::string::npos, loss) << text;
    EXPECT_LT(loss, text.find("\nback\n")) << text;

    std::thread([&owner] { Poco::Logger::destroy(owner); }).join();
    std::vector<std::string> names;
    Poco::Logger::names(names);
    EXPECT_EQ(0, std::count(names.begin(), names.end(), owner));
}

TEST_F(LogOutputsTest, ProbeCreatesAUsableFileAndRefusesAnUnusableOne)
{
    EXPECT_THROW(FileLogChannel::probe(path("missing-dir/driver.log")), Poco::FileException);
    EXPECT_FALSE(Poco::File(path("missing-dir")).exists());
    // The file system would take the name only up to the NUL.
    EXPECT_THROW(FileLogChannel::probe(path("cut") + std::string("\0.log", 5)), Poco::PathSyntaxException);
    EXPECT_FALSE(Poco::File(path("cut")).exists());

    FileLogChannel::probe(path("probed.log"));
    EXPECT_EQ("", readFile(path("probed.log")));
    EXPECT_EQ(0, openDescriptors(path("probed.log")));
}

TEST_F(LogOutputsTest, ThreadsLoggingAtOnceEachGetTheirLinesIntoTheFile)
{
    // Each message opens and closes the file: one thread's close must not
    // pull the file from under another thread's write.
    useFile("threads.log");
    Logger::setChannels(LogChannels::FILE);
    constexpr int THREADS = 4;
    constexpr int LINES = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([t] {
            const Logger logger("kestrova.Smartcard.SdxFile");
            for (int i = 0; i < LINES; ++i)
                logger.log(KS_HERE, "thread " + std::to_string(t) + " line " + std::to_string(i),
                           PRIO_DEBUG);
        });
    for (std::thread& thread : threads)
        thread.join();

    std::istringstream text(readFile(path("threads.log")));
    int lines = 0;
    for (std::string line; std::getline(text, line);)
        lines += line.find(" line ") != std::string::npos;
    EXPECT_EQ(THREADS * LINES, lines);
    EXPECT_EQ(0, openDescriptors(path("threads.log")));
}
