// GCC 12 warns falsely inside <regex> when built with the sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/Logger.h>

#include "support/ExpectThrow.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Event.h>
#include <Poco/Thread.h>
#include <Poco/Timespan.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace kestrova;

namespace {

constexpr long TIME_CAP_MS = 5000;

// date, time, thread id in 5 columns, logger name, level in 11 columns,
// text, source file base name with line.
std::regex linePattern(const std::string& paddedName, const std::string& paddedLevel,
                       const std::string& text)
{
    return std::regex(R"(^(\d{4}-\d\d-\d\d, \d\d:\d\d:\d\d\.\d{3}), [ ]{4}0, )" + paddedName + ", "
                      + paddedLevel + ", " + text + R"(, LoggerTest\.cpp\(\d+\)$)");
}

std::string pad(const std::string& text, std::size_t width)
{
    return text + std::string(width - text.size(), ' ');
}

} // namespace

TEST(LoggerTest, WritesTheLineFormatInUtc)
{
    // Far from UTC, so a local time stamp could not pass.
    ScopedEnvironment environment;
    environment.set("TZ", "Asia/Kathmandu");
    ::tzset();
    LogCapture capture(PRIO_TRACE);
    LoggingStateGuard::narrowNameColumn();
    Logger("kestrova.Smartcard.SdxFile").log(KS_HERE, "opened", PRIO_DEBUG);
    Logger("kestrova.Driver").log(KS_HERE, "text, with a comma", PRIO_INFORMATION);
    Logger("kestrova.Driver").log(KS_HERE, "last", PRIO_FATAL);

    const auto lines = capture.lines();
    ASSERT_EQ(3u, lines.size());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match,
                                 linePattern(pad("kestrova\\.Smartcard\\.SdxFile", 32 + 2),
                                             "Debug      ", "opened")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], linePattern(pad("kestrova\\.Driver", 32 + 1), "Information", "text, with a comma")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], linePattern(pad("kestrova\\.Driver", 32 + 1),
                                                       "Fatal      ", "last")))
        << lines[2];

    int tzd = 0;
    const Poco::DateTime stamp =
        Poco::DateTimeParser::parse("%Y-%m-%d, %H:%M:%S.%i", match[1].str(), tzd);
    const Poco::Timespan offset = Poco::DateTime() - stamp;
    EXPECT_LT(std::abs(offset.totalSeconds()), 60) << match[1].str();
}

TEST(LoggerTest, PadsNamesToTheLongestNameSoFar)
{
    LogCapture capture(PRIO_TRACE);
    LoggingStateGuard::narrowNameColumn();
    const std::string longName = "kestrova.Smartcard.A23456789012345678901"; // 40 characters
    ASSERT_EQ(40u, longName.size());
    Logger("q").log(KS_HERE, "short", PRIO_INFORMATION);
    Logger(longName).log(KS_HERE, "long", PRIO_INFORMATION);
    Logger("q").log(KS_HERE, "short again", PRIO_INFORMATION);

    const auto lines = capture.lines();
    ASSERT_EQ(3u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(", " + pad("q", 32) + ", Information, short,"));
    EXPECT_NE(std::string::npos, lines[1].find(", " + longName + ", Information, long,"));
    EXPECT_NE(std::string::npos, lines[2].find(", " + pad("q", 40) + ", Information, short again,"));
}

TEST(LoggerTest, ADroppedLineWidensTheNameColumnToo)
{
    // The name was seen, though its line was not written: raising the level
    // later must not leave earlier and later lines out of line.
    LogCapture capture(PRIO_INFORMATION);
    LoggingStateGuard::narrowNameColumn();
    const std::string logged(40, 'l');
    const std::string dumped(41, 'd');
    Logger(logged).log(KS_HERE, "dropped", PRIO_DEBUG);
    Logger("q").log(KS_HERE, "after a line", PRIO_INFORMATION);
    Logger(dumped).dump(KS_HERE, "dropped", "ab", 2, PRIO_DEBUG);
    Logger("q").log(KS_HERE, "after a dump", PRIO_INFORMATION);

    EXPECT_EQ((std::vector<std::string>{"after a line", "after a dump"}), capture.texts());
    const auto lines = capture.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(", " + pad("q", 40) + ", Information")) << lines[0];
    EXPECT_NE(std::string::npos, lines[1].find(", " + pad("q", 41) + ", Information")) << lines[1];
}

TEST(LoggerTest, ThreadsWideningTheNameColumnAtOnceKeepTheLongest)
{
    LogCapture capture(PRIO_INFORMATION);
    LoggingStateGuard::narrowNameColumn();
    std::vector<Logger> loggers;
    for (std::size_t length = 33; length <= 48; ++length)
        loggers.emplace_back(std::string(length, 'n'));
    Poco::Event start(Poco::Event::EVENT_MANUALRESET);
    std::vector<std::thread> threads;
    for (const Logger& logger : loggers)
        threads.emplace_back([&start, &logger] {
            start.wait();
            for (int i = 0; i < 100; ++i)
                logger.log(KS_HERE, "dropped", PRIO_DEBUG);
        });
    start.set();
    for (auto& thread : threads)
        thread.join();
    Logger("q").log(KS_HERE, "after", PRIO_INFORMATION);
    ASSERT_EQ(1u, capture.lines().size());
    EXPECT_NE(std::string::npos, capture.lines()[0].find(", " + pad("q", 48) + ", Information"));
}

TEST(LoggerTest, ShowsThePocoThreadIdRightAligned)
{
    LogCapture capture(PRIO_TRACE);
    Logger logger("kestrova.Test");
    std::thread plain([&] { logger.log(KS_HERE, "plain", PRIO_DEBUG); });
    plain.join();
    // start(Runnable&): the lambda form hands a reference count across
    // POCO's uninstrumented code, which the thread sanitizer misreads.
    struct LogFromPocoThread : Poco::Runnable
    {
        explicit LogFromPocoThread(const Logger& logger) : logger(logger) {}
        void run() override
        {
            pocoId = Poco::Thread::current()->id();
            logger.log(KS_HERE, "poco", PRIO_DEBUG);
        }
        const Logger& logger;
        int pocoId = 0;
    } runnable(logger);
    Poco::Thread poco;
    poco.start(runnable);
    poco.join();
    const int pocoId = runnable.pocoId;

    const auto lines = capture.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(",     0, kestrova")) << lines[0];
    char expected[32];
    std::snprintf(expected, sizeof expected, ", %5d, kestrova", pocoId);
    EXPECT_NE(0, pocoId);
    EXPECT_NE(std::string::npos, lines[1].find(expected)) << lines[1];
}

TEST(LoggerTest, LevelDecidesWhatPasses)
{
    LogCapture capture;
    Logger logger("kestrova.Test");
    Logger::setLevel(PRIO_WARNING);
    EXPECT_TRUE(logger.is(PRIO_WARNING));
    EXPECT_FALSE(logger.is(PRIO_NOTICE));
    logger.log(KS_HERE, "dropped", PRIO_NOTICE);
    logger.log(KS_HERE, "kept", PRIO_WARNING);
    Logger::setLevel(PRIO_NONE);
    {
        FunctionTracer tracer(logger, KS_HERE, "kestrova::Test::run");
        logger.log(KS_HERE, "silenced", PRIO_FATAL);
        logger.traceReturn(KS_HERE, "bool", "result", true);
    }
    EXPECT_EQ(std::vector<std::string>{"kept"}, capture.texts());
}

TEST(LoggerTest, RefusesPrioritiesOutsideOneToEight)
{
    Logger logger("kestrova.Test");
    for (int priority : {0, 9, -1})
    {
        SCOPED_TRACE(priority);
        expectThrowWithText<InternalErrorException>([&] { logger.log(KS_HERE, "x", priority); },
                                                    "priority can not be matched");
        expectThrowWithText<InternalErrorException>([&] { logger.is(priority); },
                                                    "priority can not be matched");
    }
}

TEST(LoggerTest, CopiesOwnTheirImplementation)
{
    LogCapture capture(PRIO_TRACE);
    auto original = std::make_unique<Logger>("kestrova.Original");
    Logger copy(*original);
    Logger assigned("kestrova.Other");
    assigned = *original;
    const Logger& self = assigned;
    assigned = self;
    original.reset();
    copy.log(KS_HERE, "from the copy", PRIO_DEBUG);
    assigned.log(KS_HERE, "from the assigned", PRIO_DEBUG);
    EXPECT_EQ("kestrova.Original", assigned.name());
    EXPECT_EQ((std::vector<std::string>{"from the copy", "from the assigned"}), capture.texts());
}

TEST(LoggerTest, TracesResults)
{
    LogCapture capture(PRIO_TRACE);
    Logger logger("kestrova.Test");
    logger.traceReturn(KS_HERE, "bool", "result", false);
    logger.traceReturn(KS_HERE, "std::size_t", "DATA_SIZE - offset", std::size_t{4096});
    logger.traceReturn(KS_HERE, "Byte", "sw1", static_cast<unsigned char>(0x6A));
    logger.traceReturn(KS_HERE, "Byte", "infoSize", static_cast<unsigned char>(0x05));
    logger.traceReturn(KS_HERE, "Byte", "pcb", static_cast<unsigned char>(0x00));
    logger.traceReturn(KS_HERE, "HRESULT", "hr", -2147024809);
    logger.traceReturnVoid(KS_HERE);
    EXPECT_EQ((std::vector<std::string>{
                  "returns (bool)result = false", "returns (std::size_t)DATA_SIZE - offset = 4096",
                  "returns (Byte)sw1 = 0x6A", "returns (Byte)infoSize = 0x5",
                  "returns (Byte)pcb = 0x0", "returns (HRESULT)hr = -2147024809", "returns (void)"}),
              capture.texts());
}

// --- trace scopes ---------------------------------------------------------

namespace {

void inner(const Logger& logger)
{
    FunctionTracer tracer(logger, KS_HERE, "kestrova::Test::inner");
    logger.log(KS_HERE, "inside", PRIO_DEBUG);
    throw IOException("failed");
}

void outer(const Logger& logger)
{
    FunctionTracer tracer(logger, KS_HERE, "kestrova::Test::outer");
    try
    {
        inner(logger);
    }
    catch (const IOException&)
    {
        logger.log(KS_HERE, "caught", PRIO_DEBUG);
    }
}

} // namespace

TEST(FunctionTracerTest, IndentsNestedScopesAndUnwindsOnExceptions)
{
    LogCapture capture(PRIO_TRACE);
    Logger logger("kestrova.Test");
    outer(logger);
    logger.log(KS_HERE, "after", PRIO_DEBUG);
    EXPECT_EQ((std::vector<std::string>{"--> kestrova::Test::outer", "    --> kestrova::Test::inner",
                                        "        inside", "    <-- kestrova::Test::inner",
                                        "    caught", "<-- kestrova::Test::outer", "after"}),
              capture.texts());
}

TEST(FunctionTracerTest, WritesNothingBelowTraceWithIndentationOff)
{
    LogCapture capture(PRIO_DEBUG);
    Logger logger("kestrova.Test");
    outer(logger);
    EXPECT_EQ((std::vector<std::string>{"inside", "caught"}), capture.texts());
}

TEST(FunctionTracerTest, GlobalIndentationIndentsScopesOutsideTrace)
{
    // A scope at Debug on a Debug logger is entered but does not switch on
    // the thread's indentation: only the global switch indents its lines.
    const struct { bool global; const char* expected; } cases[] = {
        {false, "inside"},
        {true, "    inside"},
    };
    LogCapture capture(PRIO_DEBUG);
    Logger logger("kestrova.Test");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.global);
        capture.clear();
        Logger::setIndentation(c.global);
        {
            FunctionTracer tracer(logger, KS_HERE, "kestrova::Test::run", PRIO_DEBUG);
            logger.log(KS_HERE, "inside", PRIO_DEBUG);
        }
        EXPECT_EQ((std::vector<std::string>{"--> kestrova::Test::run", c.expected,
                                            "<-- kestrova::Test::run"}),
                  capture.texts());
    }
}

TEST(FunctionTracerTest, KeepsDepthPerOperatingSystemThread)
{
    // Both threads have POCO thread id 0: only the operating system's id
    // tells their depths apart.
    LogCapture capture(PRIO_TRACE);
    Logger logger("kestrova.Test");
    Poco::Event firstInside, secondDone;
    std::thread first([&] {
        FunctionTracer tracer(logger, KS_HERE, "kestrova::Test::first");
        firstInside.set();
        ASSERT_TRUE(secondDone.tryWait(TIME_CAP_MS));
        logger.log(KS_HERE, "first inside", PRIO_DEBUG);
    });
    ASSERT_TRUE(firstInside.tryWait(TIME_CAP_MS));
    std::thread second([&] {
        logger.log(KS_HERE, "second outside", PRIO_DEBUG);
        secondDone.set();
    });
    second.join();
    first.join();
    EXPECT_EQ((std::vector<std::string>{"--> kestrova::Test::first", "second outside",
                                        "    first inside", "<-- kestrova::Test::first"}),
              capture.texts());
}

// --- lifetime -------------------------------------------------------------

namespace {

// Built before the manager and so destroyed after it: logs from its
// destructor when armed.
struct LogsAtExit
{
    bool armed = false;
    ~LogsAtExit()
    {
        if (!armed)
            return;
        Logger logger("kestrova.AtExit");
        FunctionTracer tracer(logger, KS_HERE, "kestrova::AtExit::~AtExit");
        logger.log(KS_HERE, "after the manager", PRIO_FATAL);
        logger.dump(KS_HERE, "bytes", "ab", 2, PRIO_FATAL);
        Logger::setLevel(PRIO_TRACE);
        Logger::setChannels(LogChannels::CONSOLE);
    }
} gLogsAtExit;

} // namespace

TEST(LoggerLifetimeTest, LoggingDuringStaticDestructionIsHarmless)
{
    LoggingStateGuard logging;
    Logger::setLevel(PRIO_TRACE);
    Logger("kestrova.Test").log(KS_HERE, "manager built", PRIO_DEBUG);
    gLogsAtExit.armed = true; // the check happens when this process exits
}
