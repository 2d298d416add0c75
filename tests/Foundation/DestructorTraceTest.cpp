// Destructors that open a trace scope. With every logger at Trace and an
// output that fails (a full disk), neither the entry nor the exit line may
// leave the destructor: it would end the process.

#include <Foundation/LogManager.h>

#include <kestrova/AutoClose.h>
#include <kestrova/AutoRelease.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/LogChannels.h>
#include <kestrova/Logger.h>
#include <kestrova/Releasable.h>
#include <kestrova/StandbyDetector.h>
#include <kestrova/Timeout.h>

#include "support/LogCapture.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/SharedPtr.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

using namespace kestrova;

namespace {

class FailingChannel : public Poco::Channel
{
public:
    bool failing = false;
    void log(const Poco::Message&) override
    {
        if (failing)
            throw Poco::WriteFileException("disk full");
    }
};

class Opened : public Closeable
{
public:
    void close() override { mClosed = true; }
    bool isClosed() const override { return mClosed; }
    bool mClosed = false;
};

class Released : public Releasable
{
public:
    void release() override { ++mReleases; }
    int mReleases = 0;
};

// With every logger at Trace and a failing output attached.
class FailingOutputAtTraceTest : public ::testing::Test
{
protected:
    FailingOutputAtTraceTest()
    {
        Logger::setLevel(PRIO_TRACE);
        Logger::Impl::Manager::instance()->splitter()->addChannel(mOutput);
    }

    LoggingStateGuard mLogging;   // also removes the failing output again
    Poco::AutoPtr<FailingChannel> mOutput{new FailingChannel()};
};

} // namespace

TEST_F(FailingOutputAtTraceTest, DestructorsSurviveIt)
{
    const struct
    {
        const char* name;
        std::function<std::shared_ptr<void>()> make;
    } cases[] = {
        {"time-out", [] { return std::make_shared<Timeout>("exchange"); }},
        {"stopped standby detector", [] { return std::make_shared<StandbyDetector>(); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mOutput->failing = false;
        std::shared_ptr<void> object = c.make();
        mOutput->failing = true;
        EXPECT_NO_THROW(object.reset());
    }
}

TEST_F(FailingOutputAtTraceTest, AScopeGuardStillReleases)
{
    Poco::SharedPtr<Released> object(new Released());
    {
        AutoRelease<Poco::SharedPtr<Released>> guard(object);
        mOutput->failing = true;
    }
    mOutput->failing = false;
    EXPECT_EQ(1, object->mReleases);
}

TEST_F(FailingOutputAtTraceTest, ACloseGuardStillCloses)
{
    // Leaving normally, the failing line must not keep the object open nor
    // throw; unwinding, a second exception would end the process.
    const auto closesOnExit = [this](auto makeGuard, bool unwinding) {
        mOutput->failing = false;
        const auto block = [&] {
            auto guard = makeGuard();
            mOutput->failing = true;
            if (unwinding)
                throw std::runtime_error("block failed");
        };
        if (unwinding)
            EXPECT_THROW(block(), std::runtime_error);
        else
            EXPECT_NO_THROW(block());
    };
    for (const bool unwinding : {false, true})
    {
        SCOPED_TRACE(unwinding ? "unwinding" : "leaving normally");
        Opened plain;
        closesOnExit([&] { return AutoClose<Opened*>(&plain); }, unwinding);
        EXPECT_TRUE(plain.isClosed());
        Poco::SharedPtr<Opened> shared(new Opened());
        closesOnExit([&] { return AutoClose<Poco::SharedPtr<Opened>>(shared); }, unwinding);
        EXPECT_TRUE(shared->isClosed());
    }
}

TEST_F(FailingOutputAtTraceTest, ATracerForADestructorDropsAFailingEntryLine)
{
    Logger logger("kestrova.Test");
    mOutput->failing = true;
    EXPECT_NO_THROW(
        { FunctionTracer tracer(FunctionTracer::InDestructor{}, logger, KS_HERE, "kestrova::Test::~Test"); });
    EXPECT_THROW({ FunctionTracer tracer(logger, KS_HERE, "kestrova::Test::run"); },
                 Poco::WriteFileException);
}
