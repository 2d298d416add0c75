// The program kshost as its user runs it: arguments, commands on standard
// input, what it prints and its exit status.

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string TEST_DRIVER_CLASS = "{786A8004-4EE1-49BE-AF8F-A9FF7B24AB6D}";

struct KshostRun
{
    int status;
    std::string out;
    std::string err;
};

KshostRun runKshost(const std::vector<std::string>& args, const std::string& input = "")
{
    Poco::Pipe in, out, err;
    Poco::ProcessHandle process = Poco::Process::launch(KSHOST_PATH, args, &in, &out, &err);
    {
        Poco::PipeOutputStream stdinStream(in);
        stdinStream << input;
    }
    in.close(Poco::Pipe::CLOSE_WRITE);
    // The outputs are a few lines each, well within one pipe buffer, so
    // reading one after the other cannot block the child.
    KshostRun run{};
    Poco::PipeInputStream stdoutStream(out);
    Poco::StreamCopier::copyToString(stdoutStream, run.out);
    Poco::PipeInputStream stderrStream(err);
    Poco::StreamCopier::copyToString(stderrStream, run.err);
    run.status = process.wait();
    return run;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

TEST(KshostTest, RefusesBadArgumentsAndDriversItCannotStartWithStatus2)
{
    const std::string driver = TESTDRIVER_PATH;
    const std::string usage = "usage: kshost --clsid {GUID} [--timeout-ms N] <driver library>";
    const struct
    {
        const char* name;
        std::vector<std::string> args;
        std::string message; // the start of standard error
    } cases[] = {
        {"no arguments", {}, usage},
        {"no library", {"--clsid", TEST_DRIVER_CLASS}, usage},
        {"two libraries", {"--clsid", TEST_DRIVER_CLASS, driver, driver}, usage},
        {"unknown option", {"--clsid", TEST_DRIVER_CLASS, "--fast", driver}, usage},
        {"time-out without value", {"--clsid", TEST_DRIVER_CLASS, driver, "--timeout-ms"}, usage},
        {"time-out not a number", {"--clsid", TEST_DRIVER_CLASS, "--timeout-ms", "abc", driver},
         "kshost: not a number of milliseconds: abc\n" + usage},
        {"negative time-out", {"--clsid", TEST_DRIVER_CLASS, "--timeout-ms", "-5", driver},
         "kshost: not a number of milliseconds: -5\n"},
        {"time-out beyond 32 bits",
         {"--clsid", TEST_DRIVER_CLASS, "--timeout-ms", "4294967296", driver},
         "kshost: not a number of milliseconds: 4294967296\n"},
        {"class id not a GUID", {"--clsid", "nonsense", driver}, "kshost: not a class id: nonsense"},
        {"library missing", {"--clsid", TEST_DRIVER_CLASS, "/nonexistent/libdriver.so"},
         "kshost: cannot load driver library '/nonexistent/libdriver.so': "},
        {"class not served",
         {"--clsid", "{00000000-0000-0000-C000-000000000046}", driver},
         "kshost: driver library '" + driver + "': DllGetClassObject gave no class factory"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const KshostRun run = runKshost(c.args, "quit\n");
        EXPECT_EQ(2, run.status);
        EXPECT_TRUE(startsWith(run.err, c.message)) << run.err;
        EXPECT_EQ("", run.out);
    }
}

TEST(KshostTest, RunsCommandsAndReportsMistakesWithoutStopping)
{
    const std::string input =
        "# a comment, then a blank line\n"
        "\n"
        "ioctl 0x80002000 010203 8\n"
        "send 0x80002000 0A0B 2\n"
        "wait 2\n"
        "cancel 2\n"
        "ioctl 0x80002000 zz 2\n"
        "ioctl 0x8000200Q - 0\n"
        "ioctl 0x80002000 - -1\n"
        "ioctl 0x80002000 -\n"
        "wait 9\n"
        "wait 2 soon\n"
        "frobnicate\n"
        // Left pending: shut-down cancels it, and the driver completes it.
        "send 0x80002008 - 0\n"
        "quit\n"
        "ioctl 0x80002000 01 1\n";
    const KshostRun run =
        runKshost({"--clsid", TEST_DRIVER_CLASS, "--timeout-ms", "10000", TESTDRIVER_PATH}, input);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("device interface {50DD5230-BA8A-11D1-BF5D-0000F805F530}\n"
              "request 1: status 0x00000000 information 3 output 010203\n"
              "request 2\n"
              "request 2: status 0x00000000 information 2 output 0A0B\n"
              "request 2: not cancelled\n"
              "request 3\n",
              run.out);
    EXPECT_EQ("kshost: not hex bytes: zz\n"
              "kshost: not a control code: 0x8000200Q\n"
              "kshost: not an output size: -1\n"
              "kshost: expected: ioctl <code> <input hex|-> <output size>\n"
              "kshost: no request 9\n"
              "kshost: not a number of milliseconds: soon\n"
              "kshost: unknown command: frobnicate\n",
              run.err);
}

TEST(KshostTest, ExitsWithStatus1AndPrintsTheProblemsFoundAtShutDown)
{
    // The driver completes this request twice; end of input shuts down.
    const KshostRun run =
        runKshost({"--clsid", TEST_DRIVER_CLASS, TESTDRIVER_PATH}, "ioctl 0x80002018 - 0\n");
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("device interface {50DD5230-BA8A-11D1-BF5D-0000F805F530}\n"
              "request 1: status 0x00000000 information 0 output -\n",
              run.out);
    EXPECT_EQ("kshost: IWDFIoRequest 1 (I/O control 0x80002018) completed a second time (status "
              "0x80004005); the first completion (status 0x00000000) stands\n",
              run.err);
}
