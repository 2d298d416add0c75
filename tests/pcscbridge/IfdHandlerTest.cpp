// The bridge's IFD handler functions as pcscd calls them, in this process,
// with the reader driver library named by the reader's reader.conf entry
// that the build wrote. No card is in: the calls that need one are refused
// with pcsc-lite's codes. The card's own road runs through pcscd in
// tests/pcscd.

extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#include <platform/testing/RegistrySandbox.h>
#include <platform/testing/TemporaryDirectory.h>

#include "support/ScopedEnvironment.h"
#include "support/StillWallClockHolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <unistd.h>

namespace {

constexpr DWORD LUN = 0x00010000; // the second reader's first slot, as pcscd numbers them

using PresenceWait = RESPONSECODE (*)(DWORD, int);
using StopPresenceWait = RESPONSECODE (*)(DWORD);

/// DEVICENAME of the build's reader.conf entry.
std::string deviceName()
{
    std::ifstream entry(KS_READER_CONF_FILE);
    std::string line;
    while (std::getline(entry, line))
        if (line.rfind("DEVICENAME ", 0) == 0)
            return line.substr(std::strlen("DEVICENAME "));
    return "";
}

template <class Function>
Function function(DWORD tag)
{
    Function result = nullptr;
    DWORD length = sizeof result;
    EXPECT_EQ(IFD_SUCCESS, IFDHGetCapabilities(LUN, tag, &length, reinterpret_cast<PUCHAR>(&result)));
    EXPECT_EQ(sizeof result, length);
    return result;
}

} // namespace

/// The reader's channel open, with an empty drive table and a registry of
/// the test's own.
class IfdHandlerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string drives = mDirectory.path() + "/drives.conf";
        std::ofstream(drives) << "# no drives\n";
        mEnvironment.set("KESTROVA_DRIVES", drives);
        // The driver library keeps a platform of its own, which takes the
        // pipes' prefix only from the variable.
        mEnvironment.set("KESTROVA_PIPE_PREFIX", "kestrova-ifd-" + std::to_string(::getpid()) + "/");
        mDeviceName = deviceName();
        ASSERT_FALSE(mDeviceName.empty()) << "no DEVICENAME in " << KS_READER_CONF_FILE;
        ASSERT_EQ(IFD_SUCCESS, IFDHCreateChannelByName(LUN, mDeviceName.data()));
    }

    void TearDown() override
    {
        IFDHCloseChannel(LUN);
    }

    // The driver's standby detector starts with the channel, on the wall
    // clock that the library shares with the test.
    StillWallClockHolder mStillWallClock;
    platform::testing::TemporaryDirectory mDirectory;
    ScopedEnvironment mEnvironment;
    platform::testing::RegistrySandbox mRegistry;
    std::string mDeviceName;
};

TEST_F(IfdHandlerTest, TellsPcscdItsSlotsAndItsPresenceWait)
{
    const struct { const char* name; DWORD tag; UCHAR value; } cases[] = {
        {"one slot", TAG_IFD_SLOTS_NUMBER, 1},
        {"one reader", TAG_IFD_SIMULTANEOUS_ACCESS, 1},
        {"thread-safe", TAG_IFD_THREAD_SAFE, 1},
        {"one slot at a time", TAG_IFD_SLOT_THREAD_SAFE, 0},
        {"wait ends through the stop function", TAG_IFD_POLLING_THREAD_KILLABLE, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        UCHAR value[8] = {0xEE};
        DWORD length = sizeof value;
        ASSERT_EQ(IFD_SUCCESS, IFDHGetCapabilities(LUN, c.tag, &length, value));
        EXPECT_EQ(1u, length);
        EXPECT_EQ(c.value, value[0]);
    }
    EXPECT_NE(nullptr, function<PresenceWait>(TAG_IFD_POLLING_THREAD_WITH_TIMEOUT));
    EXPECT_NE(nullptr, function<StopPresenceWait>(TAG_IFD_STOP_POLLING_THREAD));

    UCHAR tooSmall[4];
    DWORD length = sizeof tooSmall;
    EXPECT_EQ(IFD_ERROR_INSUFFICIENT_BUFFER,
              IFDHGetCapabilities(LUN, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, &length, tooSmall));
}

TEST_F(IfdHandlerTest, GivesTheDriversAttributesWholeOrNotAtAll)
{
    UCHAR value[64];
    DWORD length = sizeof value;
    ASSERT_EQ(IFD_SUCCESS, IFDHGetCapabilities(LUN, SCARD_ATTR_VENDOR_NAME, &length, value));
    EXPECT_EQ(std::string("kestrova", 9), std::string(reinterpret_cast<char*>(value), length));

    length = 8; // the name without its terminating zero
    EXPECT_EQ(IFD_ERROR_INSUFFICIENT_BUFFER, IFDHGetCapabilities(LUN, SCARD_ATTR_VENDOR_NAME, &length, value));
    length = sizeof value;
    EXPECT_EQ(IFD_COMMUNICATION_ERROR, IFDHGetCapabilities(LUN, TAG_IFD_ATR, &length, value)); // no card
    EXPECT_EQ(0u, length);
}

// pcscd answers the reader's names itself when the handler does not know
// the tag, and measures them against the length the handler leaves.
TEST_F(IfdHandlerTest, LeavesTheLengthOfAnAttributeTheDriverDoesNotServeAsItWas)
{
    const struct { const char* name; DWORD tag; DWORD length; } cases[] = {
        {"the reader's system name", SCARD_ATTR_DEVICE_SYSTEM_NAME, 64},
        {"an attribute nobody defined", 0x00012345, 64},
        {"a short buffer", SCARD_ATTR_DEVICE_SYSTEM_NAME, 3},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        UCHAR value[64] = {0xEE};
        DWORD length = c.length;
        EXPECT_EQ(IFD_ERROR_TAG, IFDHGetCapabilities(LUN, c.tag, &length, value));
        EXPECT_EQ(c.length, length);
        EXPECT_EQ(0xEE, value[0]);
    }
}

TEST_F(IfdHandlerTest, RefusesWhatNeedsACardWithoutOne)
{
    EXPECT_EQ(IFD_ICC_NOT_PRESENT, IFDHICCPresence(LUN));

    UCHAR atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atr;
    EXPECT_EQ(IFD_ERROR_POWER_ACTION, IFDHPowerICC(LUN, IFD_POWER_UP, atr, &atrLength));
    EXPECT_EQ(0u, atrLength);
    atrLength = sizeof atr;
    EXPECT_EQ(IFD_NOT_SUPPORTED, IFDHPowerICC(LUN, 999, atr, &atrLength));
    EXPECT_EQ(IFD_COMMUNICATION_ERROR, IFDHSetProtocolParameters(LUN, SCARD_PROTOCOL_T1, 0, 0, 0, 0));

    UCHAR select[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    UCHAR response[258];
    DWORD responseLength = sizeof response;
    SCARD_IO_HEADER sendPci{1, 0};
    SCARD_IO_HEADER receivePci{};
    EXPECT_EQ(IFD_ICC_NOT_PRESENT, IFDHTransmitToICC(LUN, sendPci, select, sizeof select, response,
                                                     &responseLength, &receivePci));
    EXPECT_EQ(0u, responseLength);

    DWORD returned = 99;
    EXPECT_EQ(IFD_ERROR_NOT_SUPPORTED, IFDHControl(LUN, 0x310028 /* IS_PRESENT */, nullptr, 0, response,
                                                   sizeof response, &returned));
    EXPECT_EQ(0u, returned);
}

TEST_F(IfdHandlerTest, PresenceWaitEndsAtItsTimeoutAndWhenStopped)
{
    const auto wait = function<PresenceWait>(TAG_IFD_POLLING_THREAD_WITH_TIMEOUT);
    const auto stop = function<StopPresenceWait>(TAG_IFD_STOP_POLLING_THREAD);
    ASSERT_NE(nullptr, wait);
    ASSERT_NE(nullptr, stop);
    EXPECT_EQ(IFD_SUCCESS, wait(LUN, 10));

    // A stop before the wait ends the next wait at once.
    EXPECT_EQ(IFD_SUCCESS, stop(LUN));
    auto stopped = std::async(std::launch::async, [&] { return wait(LUN, 600000); });
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(IFD_SUCCESS, stopped.get());
}

TEST_F(IfdHandlerTest, ServesOneReaderPerProcess)
{
    std::string again = mDeviceName;
    EXPECT_EQ(IFD_COMMUNICATION_ERROR, IFDHCreateChannelByName(LUN + 0x10000, again.data()));
    EXPECT_EQ(IFD_NO_SUCH_DEVICE, IFDHICCPresence(LUN + 0x10000));
    EXPECT_EQ(IFD_COMMUNICATION_ERROR, IFDHCreateChannel(LUN + 0x10000, 0));
    EXPECT_EQ(IFD_ICC_NOT_PRESENT, IFDHICCPresence(LUN));

    ASSERT_EQ(IFD_SUCCESS, IFDHCloseChannel(LUN));
    EXPECT_EQ(IFD_NO_SUCH_DEVICE, IFDHICCPresence(LUN));
    EXPECT_EQ(IFD_NO_SUCH_DEVICE, IFDHCloseChannel(LUN));
    std::string wrong = "/usr/lib/liborvalrd.so";
    EXPECT_EQ(IFD_COMMUNICATION_ERROR, IFDHCreateChannelByName(LUN, wrong.data()));
    // Closed, a channel can be opened anew.
    EXPECT_EQ(IFD_SUCCESS, IFDHCreateChannelByName(LUN, again.data()));
}
