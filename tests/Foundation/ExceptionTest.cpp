#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

#include "support/ExpectThrow.h"
#include "support/LogCapture.h"

#include <Foundation/LogManager.h>

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

using namespace kestrova;

namespace {

template <typename E, typename Base>
void expectCaughtAs(const char* text)
{
    static_assert(std::is_base_of_v<Base, E>);
    try
    {
        throw E(text);
    }
    catch (const Base& e)
    {
        EXPECT_STREQ(text, e.what());
    }
}

// An output that fails while switched on, as a full disk would.
class FailingChannel : public Poco::Channel
{
public:
    bool failing = true;
    void log(const Poco::Message&) override
    {
        if (failing)
            throw Poco::WriteFileException("disk full");
    }
};

} // namespace

TEST(ExceptionTest, HandlersSelectByType)
{
    expectCaughtAs<PrivateImplementationNotFoundException, Exception>("a");
    expectCaughtAs<PrivateImplementationNotFoundException, InternalErrorException>("b");
    expectCaughtAs<NotImplementedException, InternalErrorException>("c");
    expectCaughtAs<IOException, std::exception>("d");
    expectCaughtAs<InvalidParsingException, Exception>("e");
    static_assert(!std::is_base_of_v<InvalidStateException, IOException>);
    static_assert(!std::is_base_of_v<InternalErrorException, NullPointerException>);
}

TEST(ExceptionTest, CopyKeepsTheTextAfterTheOriginalIsGone)
{
    auto original = std::make_unique<TimeoutException>("Transceive timeout expired");
    const TimeoutException copy(*original);
    original.reset();
    EXPECT_STREQ("Transceive timeout expired", copy.what());
    EXPECT_STREQ("", Exception("").what());
}

TEST(ThrowLoggedTest, LogsClassNameAndTextThenThrows)
{
    LogCapture capture(PRIO_DEBUG);
    Logger logger("kestrova.Test");
    expectThrowWithText<IOException>(
        [&] { throwLogged<IOException>(logger, KS_HERE, "invalid response type"); },
        "invalid response type");
    expectThrowWithText<InvalidStateException>(
        [&] {
            throwLogged<InvalidStateException>(logger, KS_HERE, "connection already closed",
                                               PRIO_DEBUG, ClassName::QUALIFIED);
        },
        "connection already closed");
    expectThrowWithText<LengthException>(
        [&] { throwLogged<LengthException>(logger, KS_HERE, ""); }, "");
    expectThrowWithText<CanceledException>(
        [&] { throwLogged<CanceledException>(logger, KS_HERE, "not logged", PRIO_TRACE); },
        "not logged");

    EXPECT_EQ((std::vector<std::string>{"IOException: invalid response type",
                                        "kestrova::InvalidStateException: connection already closed",
                                        "LengthException: "}),
              capture.texts());
    EXPECT_NE(std::string::npos, capture.lines()[0].find(", ExceptionTest.cpp("));
}

TEST(ThrowLoggedTest, ThrowsWithoutALineWhenTheLevelIsBelow)
{
    LogCapture capture(PRIO_WARNING);
    Logger logger("kestrova.Test");
    expectThrowWithText<IOException>([&] { throwLogged<IOException>(logger, KS_HERE, "quiet"); },
                                     "quiet");
    EXPECT_TRUE(capture.lines().empty());
}

// A failing output: the log call itself reports it, but neither a thrower
// nor a closing trace scope lets it replace their own outcome.
class FailingOutputTest : public ::testing::Test
{
protected:
    FailingOutputTest()
    {
        Logger::setLevel(PRIO_TRACE);
        Logger::Impl::Manager::instance()->splitter()->addChannel(mOutput);
    }

    LoggingStateGuard mLogging;   // also removes the failing output again
    Poco::AutoPtr<FailingChannel> mOutput{new FailingChannel()};
    Logger mLogger{"kestrova.Test"};
};

TEST_F(FailingOutputTest, LogCallReportsTheFailure)
{
    EXPECT_THROW(mLogger.log(KS_HERE, "x", PRIO_DEBUG), Poco::WriteFileException);
}

TEST_F(FailingOutputTest, ThrowerStillThrowsItsOwnException)
{
    expectThrowWithText<InvalidDataException>(
        [&] { throwLogged<InvalidDataException>(mLogger, KS_HERE, "atr checksum character (tck) is invalid"); },
        "atr checksum character (tck) is invalid");
}

TEST_F(FailingOutputTest, ClosingScopeSwallowsIt)
{
    auto traced = [&] {
        mOutput->failing = false;
        FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Test::run");
        mOutput->failing = true; // the exit line fails
        throw IOException("the real failure");
    };
    expectThrowWithText<IOException>(traced, "the real failure");
}

TEST_F(FailingOutputTest, FailedScopeLeavesTheThreadAsItWas)
{
    // A Debug scope on a Debug logger deepens the thread without switching
    // its indentation on; a Trace scope whose lines fail must not leave it on.
    Logger::setLoggerLevels({{"kestrova.Quiet", PRIO_DEBUG}});
    const Logger quiet("kestrova.Quiet");
    LogCapture capture;
    mOutput->failing = false;
    FunctionTracer debugScope(quiet, KS_HERE, "kestrova::Quiet::run", PRIO_DEBUG);
    mOutput->failing = true;
    EXPECT_THROW(FunctionTracer(mLogger, KS_HERE, "kestrova::Test::entryFails"),
                 Poco::WriteFileException);
    {
        mOutput->failing = false;
        FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Test::exitFails");
        mOutput->failing = true;
    }
    mOutput->failing = false;
    capture.clear();
    quiet.log(KS_HERE, "not indented", PRIO_DEBUG);
    EXPECT_EQ(std::vector<std::string>{"not indented"}, capture.texts());
}
