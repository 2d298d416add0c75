#include <kestrova/AutoClose.h>
#include <kestrova/AutoRelease.h>
#include <kestrova/Exception.h>

#include "support/ExpectThrow.h"
#include "support/LogCapture.h"

#include <Poco/SharedPtr.h>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kestrova;

namespace {

class FakeFile : public Closeable
{
public:
    void close() override
    {
        ++closeCalls;
        if (failClose)
            throw IOException("close failed");
        closed = true;
    }
    bool isClosed() const override { return closed; }

    bool closed = false;
    bool failClose = false;
    int closeCalls = 0;
};

class FakeLock : public Releasable
{
public:
    void release() override
    {
        ++releaseCalls;
        if (failRelease)
            throw IOException("release failed");
    }

    bool failRelease = false;
    int releaseCalls = 0;
};

// Runs the same scenario on the pointer form and on the shared-pointer form.
// The guard is returned by value (no smart pointer, whose destructor may not throw).
template <typename Body>
void forBothForms(Body body)
{
    {
        SCOPED_TRACE("pointer form");
        FakeFile file;
        body(file, [&] { return AutoClose<FakeFile*>(&file); });
    }
    {
        SCOPED_TRACE("shared-pointer form");
        Poco::SharedPtr<FakeFile> file = new FakeFile;
        body(*file, [&] { return AutoClose<Poco::SharedPtr<FakeFile>>(file); });
    }
}

} // namespace

TEST(AutoCloseTest, ClosesAnOpenObjectUnlessDeactivatedOrClosedAlready)
{
    const struct { const char* name; bool deactivate; bool closedBefore; int closeCalls; } cases[] = {
        {"active guard closes", false, false, 1},
        {"deactivated guard leaves open", true, false, 0},
        {"closed elsewhere is not closed again", false, true, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        forBothForms([&](FakeFile& file, auto makeGuard) {
            {
                auto guard = makeGuard();
                if (c.deactivate)
                    guard.deactivate();
                if (c.closedBefore)
                    file.closed = true;
            }
            EXPECT_EQ(c.closeCalls, file.closeCalls);
            EXPECT_EQ(!c.deactivate, file.isClosed());
        });
    }
}

TEST(AutoCloseTest, ClosesBeforeAnExceptionReachesTheCaller)
{
    forBothForms([](FakeFile& file, auto makeGuard) {
        try
        {
            auto guard = makeGuard();
            throw std::runtime_error("block failed");
        }
        catch (const std::runtime_error&)
        {
            EXPECT_TRUE(file.isClosed());
        }
    });
}

TEST(AutoCloseTest, RefusesANullObject)
{
    expectThrowWithText<NullPointerException>(
        [] { AutoClose<FakeFile*> guard(nullptr); }, "closeable is null");
    expectThrowWithText<NullPointerException>(
        [] { AutoClose<Poco::SharedPtr<FakeFile>> guard{Poco::SharedPtr<FakeFile>()}; },
        "closeable is null");
}

TEST(AutoCloseTest, FailingCloseReachesTheCallerUnlessAnotherExceptionIsLeaving)
{
    forBothForms([](FakeFile& file, auto makeGuard) {
        file.failClose = true;
        expectThrowWithText<IOException>([&] { auto guard = makeGuard(); }, "close failed");

        // The block's own failure wins; the close failure is only logged.
        expectThrowWithText<std::runtime_error>(
            [&] {
                auto guard = makeGuard();
                throw std::runtime_error("block failed");
            },
            "block failed");
        EXPECT_EQ(2, file.closeCalls);
    });
}

TEST(AutoCloseTest, TracesOnlyWhenTraceIsEnabled)
{
    FakeFile file;
    {
        LogCapture capture(PRIO_DEBUG);
        {
            AutoClose<FakeFile*> guard(&file);
        }
        EXPECT_TRUE(capture.lines().empty());
    }
    LogCapture capture(PRIO_TRACE);
    {
        AutoClose<FakeFile*> guard(&file);
        guard.deactivate();
    }
    {
        AutoClose<FakeFile*> guard(&file);
    }
    for (const char* line : {"AutoClose<CLOSABLE> activated", "AutoClose<CLOSABLE> deactivated",
                             "AutoClose<CLOSABLE> triggered"})
        EXPECT_TRUE(capture.contains(line)) << line;
}

TEST(AutoCloseTest, CloseFailureDuringUnwindingIsLoggedAsError)
{
    LogCapture capture(PRIO_ERROR);
    FakeFile file;
    file.failClose = true;
    try
    {
        AutoClose<FakeFile*> guard(&file);
        throw std::runtime_error("block failed");
    }
    catch (const std::runtime_error&)
    {
    }
    EXPECT_TRUE(capture.contains("AutoClose<CLOSABLE> close failed while unwinding: close failed"));
}

TEST(AutoCloseTest, SharedPointerFormKeepsTheObjectAliveUntilClosed)
{
    struct TrackedFile : FakeFile
    {
        explicit TrackedFile(bool& closedWhenDestroyed) : mClosedWhenDestroyed(closedWhenDestroyed) {}
        ~TrackedFile() override { mClosedWhenDestroyed = closed; }
        bool& mClosedWhenDestroyed;
    };
    bool closedWhenDestroyed = false;
    {
        Poco::SharedPtr<FakeFile> file = new TrackedFile(closedWhenDestroyed);
        AutoClose<Poco::SharedPtr<FakeFile>> guard(file);
        file = nullptr;   // the guard now holds the only share
    }
    EXPECT_TRUE(closedWhenDestroyed);
}

TEST(AutoReleaseTest, ReleasesUnlessDeactivatedAndAcceptsNull)
{
    Poco::SharedPtr<FakeLock> lock = new FakeLock;
    {
        AutoRelease<Poco::SharedPtr<FakeLock>> guard(lock);
    }
    EXPECT_EQ(1, lock->releaseCalls);
    {
        AutoRelease<Poco::SharedPtr<FakeLock>> guard(lock);
        guard.deactivate();
    }
    EXPECT_EQ(1, lock->releaseCalls);
    {
        AutoRelease<Poco::SharedPtr<FakeLock>> guard{Poco::SharedPtr<FakeLock>()};
    }
    try
    {
        AutoRelease<Poco::SharedPtr<FakeLock>> guard(lock);
        throw std::runtime_error("block failed");
    }
    catch (const std::runtime_error&)
    {
        EXPECT_EQ(2, lock->releaseCalls);
    }
}

TEST(AutoReleaseTest, FailingReleaseReachesTheCallerUnlessAnotherExceptionIsLeaving)
{
    Poco::SharedPtr<FakeLock> lock = new FakeLock;
    lock->failRelease = true;
    expectThrowWithText<IOException>(
        [&] { AutoRelease<Poco::SharedPtr<FakeLock>> guard(lock); }, "release failed");
    expectThrowWithText<std::runtime_error>(
        [&] {
            AutoRelease<Poco::SharedPtr<FakeLock>> guard(lock);
            throw std::runtime_error("block failed");
        },
        "block failed");
    EXPECT_EQ(2, lock->releaseCalls);
}
