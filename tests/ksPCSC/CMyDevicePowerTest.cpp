// IOCTL_SMARTCARD_POWER through the framework to a simulated V4 card: power
// down, cold and warm reset, the forced answer to reset, and the failures.

#include "ReaderDevice.h"

#include <kestrova/Logger.h>

#include <platform/NtStatus.h>

#include "Foundation/LogLines.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace reader_device_testing;
using cardsim::Card;
using kestrova::PRIO_DEBUG;
using kestrova::windows::pcsc::Configurator;
using testing_logs::loggedAt;

namespace {

const HRESULT NOT_SUPPORTED = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);

} // namespace

class CMyDevicePowerTest : public ReaderDeviceTest
{
protected:
    RequestResult power(ULONG code, SIZE_T outputSize = 64)
    {
        return ioctl(IOCTL_SMARTCARD_POWER, le32(code), outputSize);
    }
};

TEST_F(CMyDevicePowerTest, WithoutAnActiveCardOnlyPowerDownSucceeds)
{
    const struct
    {
        ULONG code;
        HRESULT status;
    } cases[] = {
        {SCARD_POWER_DOWN, S_OK},
        {SCARD_COLD_RESET, STATUS_NO_MEDIA},
        {SCARD_WARM_RESET, STATUS_NO_MEDIA},
        {3, NOT_SUPPORTED},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.code);
        const RequestResult result = power(c.code);
        EXPECT_EQ(c.status, result.status);
        EXPECT_EQ(0u, result.information);
    }
    insertCard();
    EXPECT_EQ(STATUS_NO_MEDIA, power(SCARD_WARM_RESET).status) << "a warm reset needs a connection";
}

TEST_F(CMyDevicePowerTest, ColdResetConnectsWarmResetResetsAndPowerDownDisconnects)
{
    Card& card = insertCard();
    LogCapture capture(PRIO_DEBUG);

    RequestResult result = power(SCARD_COLD_RESET);
    EXPECT_EQ(S_OK, result.status);
    EXPECT_EQ(cardAtr(), result.output);
    EXPECT_TRUE(card.isPowered());
    EXPECT_TRUE(card.exchangeDirectoryExists()) << "the connection keeps the card open";
    EXPECT_TRUE(loggedAt(capture, "Debug", "power: 1"));
    EXPECT_TRUE(loggedAt(capture, "Debug", "*atrBuffer.c_str(): "));
    // The handler logs this after it has completed the request.
    EXPECT_TRUE(eventually(
        [&] {
            return loggedAt(capture, "Debug",
                            "power: SCARD_COLD_RESET with active ks-Card present -> freshly connected to active ks-Card");
        },
        WAIT_CAP));

    // Again while connected: the connection is closed and a new one opened.
    card.clearRecord();
    capture.clear();
    result = power(SCARD_COLD_RESET);
    EXPECT_EQ(S_OK, result.status);
    EXPECT_EQ(cardAtr(), result.output);
    const std::vector<cardsim::Bytes> commands = card.commands();
    const auto at = [&commands](const cardsim::Bytes& command) {
        return std::find(commands.begin(), commands.end(), command) - commands.begin();
    };
    EXPECT_LT(at(Card::EJECT_ICC), at(Card::REQUEST_ICC)) << "powered down before powered up again";
    EXPECT_TRUE(loggedAt(capture, "Debug",
                         "power: SCARD_COLD_RESET with active ks-Card present -> disconnected from active ks-Card"));

    card.clearRecord();
    result = power(SCARD_WARM_RESET);
    EXPECT_EQ(S_OK, result.status);
    EXPECT_EQ(cardAtr(), result.output);
    EXPECT_EQ(1u, card.count(Card::REQUEST_ICC));
    EXPECT_EQ(0u, card.count(Card::EJECT_ICC));

    EXPECT_EQ(NOT_SUPPORTED, power(3).status);
    EXPECT_TRUE(card.isPowered()) << "an unknown code changes nothing";

    capture.clear();
    result = power(SCARD_POWER_DOWN, 0);
    EXPECT_EQ(S_OK, result.status);
    EXPECT_EQ(0u, result.information);
    EXPECT_FALSE(card.isPowered());
    EXPECT_FALSE(card.exchangeDirectoryExists());
    EXPECT_TRUE(loggedAt(capture, "Debug", "power: SCARD_POWER_DOWN -> disconnecting from active ks-Card"));
    EXPECT_TRUE(loggedAt(capture, "Debug", "power: SCARD_POWER_DOWN -> STATUS_SUCCESS"));
    EXPECT_EQ(S_OK, power(SCARD_POWER_DOWN, 0).status) << "nothing to disconnect";
}

TEST_F(CMyDevicePowerTest, BothResetsHandOutTheForcedAnswerToReset)
{
    insertCard();
    Configurator::instance()->setForcedAtr("3B021122");
    const Bytes forced{0x3B, 0x02, 0x11, 0x22};
    EXPECT_EQ(forced, power(SCARD_COLD_RESET).output);
    EXPECT_EQ(forced, power(SCARD_WARM_RESET).output);
}

TEST_F(CMyDevicePowerTest, AResetThatFailsCompletesTheRequestAsInvalidDeviceState)
{
    Card& card = insertCard();
    LogCapture capture(PRIO_DEBUG);

    // The card pulled while its reset command is written.
    ASSERT_EQ(S_OK, power(SCARD_COLD_RESET).status);
    cardsim::Script pullOnReset;
    pullOnReset.reply = cardsim::Script::Reply::PULL_CARD;
    pullOnReset.applies = [](const cardsim::Bytes& apdu) { return apdu == Card::REQUEST_ICC; };
    pullOnReset.times = 1;
    card.setScript(pullOnReset);
    RequestResult result = power(SCARD_WARM_RESET);
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, result.status);
    EXPECT_EQ(0u, result.information);
    EXPECT_TRUE(loggedAt(capture, "Error",
                         "power: SCARD_WARM_RESET with active ks-Card present -> kestrovaSCC_Reset() failed"));

    // The record still names the drive, but no card answers there.
    result = power(SCARD_COLD_RESET);
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, result.status);
    EXPECT_EQ(0u, result.information);
    EXPECT_TRUE(loggedAt(capture, "Error",
                         "power: SCARD_COLD_RESET with active ks-Card present -> connectToSmartcard failed "));

    card.reinsert();
    result = power(SCARD_COLD_RESET);
    EXPECT_EQ(S_OK, result.status);
    EXPECT_EQ(cardAtr(), result.output);
}
