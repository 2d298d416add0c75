#include <kestrova/Exception.h>
#include <kestrova/Timeout.h>

#include "support/ExpectThrow.h"

#include <platform/testing/ManualClock.h>

#include <gtest/gtest.h>

using namespace kestrova;

namespace {

// A wall clock that the test sets anywhere, backwards included.
class SettableWallClock : public platform::Clock
{
public:
    SettableWallClock() { platform::setWallClock(this); }
    ~SettableWallClock() override { platform::setWallClock(nullptr); }
    std::int64_t nowMicroseconds() override { return now; }
    std::int64_t now = 1700000000000000;
};

class TimeoutTest : public ::testing::Test
{
protected:
    platform::testing::ManualClock mBootClock{platform::testing::ManualClock::BOOT_CLOCK};
};

} // namespace

TEST_F(TimeoutTest, ExpiresExactlyAfterTheDefaultDuration)
{
    Timeout timeout("T=1 transceive");
    mBootClock.advanceMilliseconds(12499);
    EXPECT_NO_THROW(timeout.checkExpired());
    mBootClock.advanceMilliseconds(1);
    expectThrowWithText<TimeoutException>([&] { timeout.checkExpired(); },
                                          "T=1 transceive timeout expired");
}

TEST_F(TimeoutTest, ResetRestartsWithTheNewDuration)
{
    Timeout timeout("");
    timeout.reset(0);
    expectThrowWithText<TimeoutException>([&] { timeout.checkExpired(); }, "timeout expired");

    timeout.reset(1000);
    mBootClock.advanceMilliseconds(999);
    EXPECT_NO_THROW(timeout.checkExpired());
    mBootClock.advanceMilliseconds(1);
    EXPECT_THROW(timeout.checkExpired(), TimeoutException);
}

TEST_F(TimeoutTest, SettingTheWallClockNeitherStretchesNorCutsTheDeadline)
{
    SettableWallClock wallClock;
    Timeout timeout("wait");
    wallClock.now += 3600LL * 1000000;   // forward an hour
    EXPECT_NO_THROW(timeout.checkExpired());
    wallClock.now -= 2 * 3600LL * 1000000;   // back an hour from the start
    mBootClock.advanceMilliseconds(12500);
    EXPECT_THROW(timeout.checkExpired(), TimeoutException);
}

TEST_F(TimeoutTest, AMovedFromTimeoutHasNoImplementation)
{
    Timeout timeout("moved");
    Timeout other(std::move(timeout));
    expectThrowWithText<PrivateImplementationNotFoundException>(
        [&] { timeout.checkExpired(); }, "internal implementation object is null");
    expectThrowWithText<PrivateImplementationNotFoundException>(
        [&] { timeout.reset(10); }, "internal implementation object is null");
    EXPECT_NO_THROW(other.checkExpired());
}
