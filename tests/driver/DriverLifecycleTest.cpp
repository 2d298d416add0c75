// The driver library in the host from start to shut-down, against a
// simulated V4 card in drive E:.

#include "DriverFixture.h"

#include "support/ThreadCount.h"

#include <platform/NtStatus.h>
#include <platform/testing/TraceController.h>

#include <future>

namespace driver_testing {
namespace {

using DriverLifecycleTest = DriverFixture;

/// The text of an attribute that the device answers as a zero-terminated
/// string.
const char* const PRESENT_PARKED = "is present: no active ks-Card present -> leave request pending";
const char* const ABSENT_PARKED = "is absent: active ks-Card present -> leave request pending";

std::string textOf(const RequestResult& result)
{
    std::string text(result.output.begin(), result.output.end());
    if (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

TEST_F(DriverLifecycleTest, FindsTheCardServesItAndSeesItPulled)
{
    startHost();
    const IoControl present = send(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_TRUE(waitForLog(PRESENT_PARKED));
    pass();
    EXPECT_FALSE(present.isCompleted()) << "no card yet";

    cardsim::Card& card = insertCard();
    pass();
    EXPECT_EQ(S_OK, waitFor(present).status);

    // The name under which a smart card service lists the reader.
    const RequestResult vendor = ioctl(IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_VENDOR_NAME), 64);
    const RequestResult ifdType = ioctl(IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_VENDOR_IFD_TYPE), 64);
    const RequestResult unit = ioctl(IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_DEVICE_UNIT), 4);
    ASSERT_EQ(le32(0), unit.output);
    EXPECT_EQ("kestrova Tessaline 0001 0", textOf(vendor) + " " + textOf(ifdType) + " 0");

    const RequestResult power = ioctl(IOCTL_SMARTCARD_POWER, le32(SCARD_COLD_RESET), 64);
    EXPECT_EQ(S_OK, power.status);
    EXPECT_EQ(cardsim::Iso7816Chip::defaultAtr(), power.output);

    const RequestResult answer = ioctl(IOCTL_SMARTCARD_TRANSMIT, transmitInput(selectApplicationBytes()), 512);
    EXPECT_EQ(S_OK, answer.status);
    ASSERT_GE(answer.output.size(), 10u);
    EXPECT_EQ(transmitInput({}), Bytes(answer.output.begin(), answer.output.begin() + 8));
    const auto exchanges = card.record().exchanges;
    ASSERT_FALSE(exchanges.empty());
    EXPECT_EQ(selectApplicationBytes(), exchanges.back().command);
    EXPECT_EQ(exchanges.back().answer, Bytes(answer.output.begin() + 8, answer.output.end()));
    EXPECT_EQ((Bytes{0x90, 0x00}), Bytes(answer.output.end() - 2, answer.output.end()));

    const IoControl absent = send(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    ASSERT_TRUE(waitForLog(ABSENT_PARKED));
    pass();
    EXPECT_FALSE(absent.isCompleted()) << "the card is still in";
    card.pull();
    pass();
    EXPECT_EQ(S_OK, waitFor(absent).status);
    EXPECT_EQ(STATUS_NO_MEDIA, ioctl(IOCTL_SMARTCARD_TRANSMIT, transmitInput(selectApplicationBytes()), 512).status);
}

// Shut-down with a powered card and a parked request: the driver completes
// the request, takes the exchange file off the card with its connection, and
// leaves no framework object, no thread and no tracing registration behind.
TEST_F(DriverLifecycleTest, ShutDownLeavesNoThreadExchangeFileOrFrameworkObjectBehind)
{
    const testing_threads::NewThreads threads;
    cardsim::Card& card = insertCard();
    {
        // Keeps the library's static objects, the internal reader among
        // them, past the host's unload: what is gone then went with the
        // driver's de-initialisation.
        LibraryHold hold(ORVALRD_PATH);
        startHost();
        pass();
        ASSERT_EQ(S_OK, ioctl(IOCTL_SMARTCARD_POWER, le32(SCARD_COLD_RESET), 64).status);
        ASSERT_TRUE(card.exchangeFileExists()) << "the connection to the powered card holds its exchange file";
        const IoControl absent = send(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
        ASSERT_TRUE(waitForLog(ABSENT_PARKED));

        EXPECT_EQ(std::vector<std::string>{}, stopHost());
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CANCELLED), waitFor(absent).status);
        EXPECT_FALSE(card.exchangeDirectoryExists());
        EXPECT_FALSE(card.isPulled());
    }
    EXPECT_EQ(0u, threads.waitForCount(0));
    const auto registrations = platform::testing::traceRegistrations();
    ASSERT_EQ(1u, registrations.size());
    EXPECT_FALSE(registrations.front().registered);
}

// A pass held inside a probe: the card answers the probe's first command only
// after waiting-time blocks, and the engine's polls wait at the gate.
TEST_F(DriverLifecycleTest, DeinitialisationDuringAPassReturnsAfterThePassHasEnded)
{
    startHost();
    cardsim::Card& card = insertCard();
    cardsim::Script slowAnswer;
    slowAnswer.waitBlocks = 3;
    slowAnswer.times = 1;
    card.setScript(slowAnswer);
    mSleeper.holdPolls();
    mSleeper.pauses().release(1);
    ASSERT_TRUE(mSleeper.polls().waitForSleepers(1, WAIT_CAP_MS)) << "the probe never waited for the card";

    auto stopped = std::async(std::launch::async, [this] { return stopHost(); });
    ASSERT_TRUE(waitForLog("stop service tasks"));
    EXPECT_EQ(std::future_status::timeout, stopped.wait_for(std::chrono::milliseconds(0)))
        << "de-initialisation returned in the middle of a pass";
    EXPECT_TRUE(card.exchangeFileExists()) << "the probe is in its exchange";

    mSleeper.releasePolls();
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(WAIT_CAP));
    EXPECT_EQ(std::vector<std::string>{}, stopped.get());
    const auto exchanges = card.record().exchanges;
    ASSERT_FALSE(exchanges.empty());
    EXPECT_EQ(3u, exchanges.front().waitBlocks) << "the held exchange was answered";
    EXPECT_FALSE(card.exchangeDirectoryExists()) << "the probe had closed the card";
}

} // namespace
} // namespace driver_testing
