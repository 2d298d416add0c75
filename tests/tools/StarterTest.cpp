// The starter of ./run and of ./test's steps: it runs its command in a PID
// and a mount namespace of its own, passes the signals that stop it on once
// (as signals to the command's group, or as lines with --stop-fd), ends with
// the command's exact status, and leaves nothing running once it or its
// command has gone. Each command is a small bash script that tells the test
// what it saw.

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace pcscd_testing;

namespace {

const std::string BASH = "/bin/bash";
const std::string STARTER = STARTER_PROGRAM;

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// The descriptors in an `ls -l /proc/self/fd` listing, but for the one that
// ls reads the listing through.
std::set<int> descriptors(const std::string& listing)
{
    std::set<int> result;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line))
    {
        // ... 17:25 3 -> /proc/5/fd
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos || line.compare(arrow + 4, 6, "/proc/") == 0)
            continue;
        const auto number = line.rfind(' ', arrow - 1) + 1;
        result.insert(std::stoi(line.substr(number, arrow - number)));
    }
    return result;
}

std::string between(const std::string& text, const std::string& from, const std::string& to)
{
    const auto start = text.find(from);
    if (start == std::string::npos)
        return "";
    const auto end = text.find(to, start + from.size());
    return text.substr(start + from.size(), end == std::string::npos ? std::string::npos : end - start - from.size());
}

class StarterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the starter makes namespaces, which needs root";
    }

    /// The starter with the options, and a bash script as its command.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& options, const std::string& script)
    {
        std::vector<std::string> arguments{STARTER};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.insert(arguments.end(), {"--", BASH, "-c", script});
        return std::make_unique<ChildProcess>(ChildProcess::Options{arguments, {}, SIGTERM});
    }

    /// A bash script that starts the starter itself, for what the test
    /// process cannot set up: an ignored signal, a listing of what the
    /// starter is handed.
    static std::unique_ptr<ChildProcess> startThrough(const std::string& script)
    {
        return std::make_unique<ChildProcess>(ChildProcess::Options{{BASH, "-c", script}, {}, SIGTERM});
    }

    /// Kills the starter and expects its namespace to end with it: the
    /// output closes once nothing in it is left. Should something be left,
    /// the namespace's first process is killed, so that the test ends.
    static void killAndExpectTheNamespaceToEnd(ChildProcess& starter)
    {
        const std::string self = std::to_string(starter.pid());
        pid_t first = 0;
        std::ifstream("/proc/" + self + "/task/" + self + "/children") >> first;
        ASSERT_GT(first, 0) << "no first process";
        starter.kill();
        EXPECT_TRUE(starter.outputClosed()) << starter.output();
        if (!starter.outputClosed())
            ::kill(first, SIGKILL);
    }

    static void awaitOutput(const ChildProcess& process, const std::string& text)
    {
        ASSERT_NE(process.waitForOutput(text), std::string::npos)
            << "no \"" << text << "\" in:\n" << process.output();
    }
};

TEST_F(StarterTest, EndsWithTheExactStatusOfItsCommandInNamespacesOfItsOwn)
{
    struct Case
    {
        const char* script;
        int status;
    };
    const Case cases[] = {
        {"exit 7", 7},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
        // The first process's only child, in a /proc of the namespace's own.
        {"[ $$ = 2 ] && [ $PPID = 1 ] && [ \"$(cat /proc/1/comm)\" = starter ]", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.script);
        auto starter = start({}, c.script);
        EXPECT_EQ(starter->waitForEnd(CAP), c.status) << starter->output();
    }
}

TEST_F(StarterTest, PassesEachSignalOnOnceToTheCommandsGroup)
{
    auto starter = start({}, R"(
        trap 'echo got INT' INT
        trap 'echo got HUP' HUP
        trap 'echo got TERM; exit 3' TERM
        echo ready
        while :; do sleep 10 & wait $!; done)");
    awaitOutput(*starter, "ready");
    for (const auto& [signal, seen] : {std::pair{SIGINT, "got INT"}, std::pair{SIGHUP, "got HUP"}})
    {
        starter->signal(signal);
        awaitOutput(*starter, seen);
    }
    starter->signal(SIGTERM);
    EXPECT_EQ(starter->waitForEnd(CAP), 3);
    for (const char* seen : {"got INT", "got HUP", "got TERM"})
        EXPECT_EQ(count(starter->output(), seen), 1u) << seen << " in:\n" << starter->output();
}

TEST_F(StarterTest, WithStopFdTheCommandReadsTheSignalsAsLinesAndEndWhenTheStarterHasGone)
{
    auto starter = start({"--stop-fd"}, R"(
        trap 'echo signalled' INT TERM HUP QUIT
        echo ready
        while read -r line <&$KS_STOP_FD; do
            echo "line $line"
            [ "$line" != END ] || exit 0
        done)");
    awaitOutput(*starter, "ready");
    for (const auto& [signal, line] : {std::pair{SIGINT, "line INT\n"}, std::pair{SIGQUIT, "line QUIT\n"},
                                       std::pair{SIGHUP, "line HUP\n"}, std::pair{SIGTERM, "line TERM\n"}})
    {
        starter->signal(signal);
        awaitOutput(*starter, line);
    }
    killAndExpectTheNamespaceToEnd(*starter);
    const std::string output = starter->output();
    for (const char* line : {"line INT\n", "line QUIT\n", "line HUP\n", "line TERM\n", "line END\n"})
        EXPECT_EQ(count(output, line), 1u) << line << " in:\n" << output;
    EXPECT_EQ(count(output, "signalled"), 0u) << output;
}

TEST_F(StarterTest, AStarterThatHasGoneStopsTheCommandAndEndsItsNamespaceOnceTheGraceHasPassed)
{
    // The command and a process of its that ignores SIGTERM both hold the
    // output: it closes when neither is left.
    auto starter = start({"--grace", "0.2"}, R"(
        trap 'echo got TERM' TERM
        (trap '' TERM; exec sleep 1000) &
        echo ready
        while :; do sleep 0.1; done)");
    awaitOutput(*starter, "ready");
    killAndExpectTheNamespaceToEnd(*starter);
    EXPECT_EQ(count(starter->output(), "got TERM"), 1u) << starter->output();
}

TEST_F(StarterTest, RunsNothingUnlessItsParentIsTheOneNamed)
{
    // The test's own parent is not the starter's.
    const std::string self = std::to_string(::getpid()), other = std::to_string(::getppid());
    for (const auto& [parent, status, ran] : {std::tuple{other, 1, false}, std::tuple{self, 0, true}})
    {
        SCOPED_TRACE("--parent " + parent);
        auto starter = start({"--parent", parent}, "echo ran");
        EXPECT_EQ(starter->waitForEnd(CAP), status);
        EXPECT_EQ(count(starter->output(), "ran\n"), ran ? 1u : 0u) << starter->output();
    }
}

TEST_F(StarterTest, DiesWithTheParentItNamesAndItsNamespaceWithIt)
{
    // ./test starts its steps so: a SIGKILL of the script ends the step
    // with all that it started.
    auto parent = startThrough(STARTER + R"( --parent $$ -- bash -c 'echo ready; exec sleep 1000' &
        echo "starter $!"
        wait)");
    awaitOutput(*parent, "ready");
    awaitOutput(*parent, "starter ");
    const pid_t starter = std::stoi(between(parent->output(), "starter ", "\n"));
    parent->kill();
    EXPECT_TRUE(parent->outputClosed()) << parent->output();
    if (!parent->outputClosed())
        ::kill(starter, SIGKILL); // its namespace ends with it
}

TEST_F(StarterTest, ASignalThatItsCallerIgnoredStaysIgnoredAndIsNotPassedOn)
{
    auto starter = startThrough("trap '' INT; exec " + STARTER + R"( --stop-fd -- bash -c '
        grep SigIgn /proc/self/status
        echo ready
        read -r line <&$KS_STOP_FD
        echo "first line $line"')");
    awaitOutput(*starter, "ready");
    // Were SIGINT passed on, it would come first: pending signals are taken
    // lowest number first.
    starter->signal(SIGINT);
    starter->signal(SIGTERM);
    EXPECT_EQ(starter->waitForEnd(CAP), 0);
    const std::string output = starter->output();
    EXPECT_EQ(count(output, "first line TERM\n"), 1u) << output;
    const unsigned long ignored = std::stoul(between(output, "SigIgn:", "\n"), nullptr, 16);
    EXPECT_NE(ignored & (1ul << (SIGINT - 1)), 0u) << output;
}

TEST_F(StarterTest, HandsOnWhatItWasGivenAndTheStopPipeButNothingOfItsOwn)
{
    // The listings are made by programs started as the starter and the
    // command are, so each shows what such a program gets.
    auto starter = startThrough("echo given:; ls -l /proc/self/fd; echo end; exec " + STARTER + R"( --stop-fd -- bash -c '
        echo command:; ls -l /proc/self/fd; echo "end stop $KS_STOP_FD"')");
    EXPECT_EQ(starter->waitForEnd(CAP), 0);
    const std::string output = starter->output();
    std::set<int> expected = descriptors(between(output, "given:", "end"));
    expected.insert(std::stoi(between(output, "end stop ", "\n")));
    EXPECT_EQ(descriptors(between(output, "command:", "end stop")), expected) << output;
}

TEST_F(StarterTest, GivesTheCommandATmpfsOfItsOwnOverTheFolder)
{
    std::string pattern = std::filesystem::temp_directory_path() / "ks-starter.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;
    std::ofstream(folder / "from-outside") << "x";

    auto starter = start({"--tmpfs", folder}, "echo inside: $(ls -A " + folder.string() +
                                                  "); touch " + (folder / "from-inside").string());
    EXPECT_EQ(starter->waitForEnd(CAP), 0);
    EXPECT_EQ(count(starter->output(), "inside:\n"), 1u) << starter->output();
    EXPECT_TRUE(std::filesystem::exists(folder / "from-outside"));
    EXPECT_FALSE(std::filesystem::exists(folder / "from-inside"));
    std::filesystem::remove_all(folder);
}

} // namespace
