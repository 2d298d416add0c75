// The reader device whose TRANSMIT buffers could not be allocated when it
// was made: the first TRANSMIT allocates them again, at their first size,
// so that long responses still fit afterwards.

#include "ksPCSC/ReaderDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

namespace {

/// The size of each TRANSMIT buffer as the device makes it: room for a
/// 64 KiB APDU behind the 8-byte header.
constexpr std::size_t FIRST_BUFFER_SIZE = 65544;

/// How many more allocations of FIRST_BUFFER_SIZE bytes fail.
std::atomic<int> gFailingAllocations{0};

} // namespace

extern "C" void* __real_calloc(std::size_t count, std::size_t size);

/// Every calloc() of this executable comes here (the link wraps it).
extern "C" void* __wrap_calloc(std::size_t count, std::size_t size)
{
    if (count * size == FIRST_BUFFER_SIZE && gFailingAllocations.load() > 0 &&
        gFailingAllocations.fetch_sub(1) > 0)
        return nullptr;
    return __real_calloc(count, size);
}

using namespace reader_device_testing;
using kestrova::windows::pcsc::CMyDeviceTestPeer;

/// The device made while its first buffer could not be allocated.
class CMyDeviceAllocationTest : public ReaderDeviceTest
{
protected:
    void SetUp() override
    {
        gFailingAllocations.store(1);
        ReaderDeviceTest::SetUp();
        gFailingAllocations.store(0);
        mDevice = device();
    }
    void TearDown() override
    {
        mDevice.reset();
        ReaderDeviceTest::TearDown();
    }

    std::pair<ULONG, ULONG> capacities() { return CMyDeviceTestPeer(*mDevice).capacities(); }

    ComPtr<kestrova::windows::pcsc::CMyDevice> mDevice;
};

TEST_F(CMyDeviceAllocationTest, BuffersMissingSinceTheStartComeBackAtTheirFirstSize)
{
    ASSERT_EQ((std::pair<ULONG, ULONG>{0, 0}), capacities()) << "neither buffer is kept alone";
    insertCard();
    ASSERT_EQ(S_OK, powerUp().status);

    RequestResult result = ioctl(IOCTL_SMARTCARD_TRANSMIT, transmitInput(selectApplicationBytes()), 300);
    EXPECT_EQ(S_OK, result.status);
    EXPECT_EQ((std::pair<ULONG, ULONG>{65544, 65544}), capacities()) << "not the 136 bytes of the first input";

    // A response longer than that first input.
    const Bytes longAnswer{0x80, cardsim::Iso7816Chip::INS_ANSWER_LENGTH, 0x01, 0x2C};
    result = ioctl(IOCTL_SMARTCARD_TRANSMIT, transmitInput(longAnswer), 8 + 300 + 2);
    EXPECT_EQ(S_OK, result.status);
    EXPECT_EQ(8u + 300u + 2u, result.information);
    EXPECT_TRUE(CMyDeviceTestPeer(*mDevice).buffersEmpty());
}
