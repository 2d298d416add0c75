#pragma once

// The reader device under the driver host: a driver entry linked into the
// test whose OnDeviceAdd makes the device as the product's driver object
// does, the host running it with parallel dispatch and real reference
// counts, and a simulated card in drive E: that the test makes the active
// card the way the card detection task does. The standby detectors are held
// still: a busy machine never looks like a system sleep to them.

#include <ActiveCardState.h>
#include <CMyDevice.h>
#include <Configurator.h>
#include <InternalReader.h>
#include <PendingRequestHolder.h>

#include "ConfiguratorGuard.h"
#include "DriveEReaderConfig.h"
#include "ReaderDriverEntry.h"
#include "support/ChipCommands.h"
#include "support/HostRequests.h"
#include "StillStandbyDetector.h"
#include "support/IoControlInput.h"
#include "support/LogCapture.h"

#include <Smartcard/MicroSDSmartcardReader.h>

#include <cardsim/Card.h>
#include <cardsim/V1Card.h>

#include <host/DriverHost.h>

#include <platform/Drives.h>
#include <platform/SmartcardIoctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrova::windows::pcsc {

/// Reads the device's TRANSMIT buffers, for tests that check what a request
/// leaves behind in them.
class CMyDeviceTestPeer
{
public:
    explicit CMyDeviceTestPeer(CMyDevice& device) : mDevice(device) {}

    /// The framework device that the device object holds.
    IWDFDevice* heldDevice() { return mDevice.m_pWdfDevice.get(); }
    /// Whether a thread of its own can take the lock of the work buffers
    /// now: false while any thread holds it.
    bool buffersLockIsFree()
    {
        return std::async(std::launch::async, [this] {
                   if (!mDevice.m_mtxApduBuffers.tryLock())
                       return false;
                   mDevice.m_mtxApduBuffers.unlock();
                   return true;
               })
            .get();
    }
    /// Both capacities; the buffers always grow together.
    std::pair<ULONG, ULONG> capacities()
    {
        Poco::FastMutex::ScopedLock lock(mDevice.m_mtxApduBuffers);
        return {mDevice.m_ulCApduBufSize, mDevice.m_ulRApduBufSize};
    }
    /// Lengths 0 and every byte of both buffers 0.
    bool buffersEmpty()
    {
        Poco::FastMutex::ScopedLock lock(mDevice.m_mtxApduBuffers);
        const auto zero = [](const BYTE* bytes, ULONG size) {
            for (ULONG i = 0; i < size; ++i)
                if (bytes[i] != 0)
                    return false;
            return true;
        };
        return mDevice.m_ulCApduLen == 0 && mDevice.m_ulRApduLen == 0 &&
               zero(mDevice.m_pabCApduBuf, mDevice.m_ulCApduBufSize) &&
               zero(mDevice.m_pabRApduBuf, mDevice.m_ulRApduBufSize);
    }

private:
    CMyDevice& mDevice;
};

} // namespace kestrova::windows::pcsc

namespace reader_device_testing {

using Bytes = std::vector<BYTE>;
using platform::ComPtr;
using platform::host::IoControl;
using platform::umdf::RequestResult;
using io_control_input::le32;
using io_control_input::transmitInput;
using chip_commands::selectApplicationBytes;

/// The time cap of every wait for a completion.
constexpr std::chrono::seconds WAIT_CAP{20};

inline Bytes cardAtr()
{
    return cardsim::Iso7816Chip::defaultAtr();
}

/// The host with the reader device started, and an empty drive E: until
/// insertCard(). Tear-down stops the host and expects a clean run: every
/// request completed once, no framework object or reference left. The
/// logging set-up and the configurator are put back as the test found them.
class ReaderDeviceTest : public ::testing::Test
{
protected:
    using ReaderConfig = drive_e_testing::ReaderConfig;

    void SetUp() override
    {
        platform::host::HostOptions options = testReaderDriverHostOptions();
        options.completionTimeout = std::chrono::seconds(10);
        mHost.emplace(options);
        mHost->start();
    }

    void TearDown() override
    {
        if (mHost && mHost->isRunning())
        {
            EXPECT_EQ(std::vector<std::string>{}, mHost->stop());
        }
        mHost.reset();
        // The connection goes while its card is still in the drive.
        kestrova::windows::pcsc::InternalReader::instance()->closeConnection();
        kestrova::windows::pcsc::Configurator::instance()->setForcedAtr("");
        kestrova::windows::pcsc::ActiveCardState::instance().clear();
        mCard.reset();
        mV1Card.reset();
        platform::DriveTable::clear();
    }

    IoControl send(ULONG code, const Bytes& input, SIZE_T outputSize)
    {
        return mHost->sendIoControl(code, input, outputSize);
    }
    static RequestResult waitFor(const IoControl& request) { return waitForRequest(request, WAIT_CAP); }
    RequestResult ioctl(ULONG code, const Bytes& input, SIZE_T outputSize)
    {
        return waitFor(send(code, input, outputSize));
    }

    /// A V2 or V4 card in E:; with active, the active card, set as the
    /// detection task sets it.
    cardsim::Card& insertCard(cardsim::Generation generation = cardsim::Generation::V4,
                              bool active = true,
                              std::shared_ptr<cardsim::Chip> chip = std::make_shared<cardsim::Iso7816Chip>())
    {
        mGeneration = generation;
        mCard.emplace(generation, 'E', std::move(chip));
        if (active)
            makeActive();
        return *mCard;
    }
    /// A V1 card in E:, the active card.
    cardsim::V1Card& insertV1Card()
    {
        mGeneration = cardsim::Generation::V1;
        mV1Card.emplace('E');
        makeActive();
        return *mV1Card;
    }
    std::shared_ptr<ReaderConfig> cardConfig() const { return drive_e_testing::driveEReaderConfig(mGeneration); }

    /// What the detection task does when E: becomes the active card.
    void makeActive() { setActiveCard(cardConfig()); }
    /// What it does when the active card leaves.
    void makeInactive() { clearActiveCard(); }

    /// POWER with a cold reset: the internal reader connects to the card.
    RequestResult powerUp() { return ioctl(IOCTL_SMARTCARD_POWER, le32(SCARD_COLD_RESET), 64); }

    /// The device object behind the framework device. Drop the pointer
    /// before the host stops.
    ComPtr<kestrova::windows::pcsc::CMyDevice> device()
    {
        auto hardware = mHost->device()->callbacks().as<IPnpCallbackHardware>();
        return ComPtr<kestrova::windows::pcsc::CMyDevice>(
            static_cast<kestrova::windows::pcsc::CMyDevice*>(hardware.get()));
    }

    LoggingStateGuard mLogging;
    ConfiguratorGuard mConfiguratorState;
    StillStandbyDetector mStillDetector;
    std::optional<platform::host::DriverHost> mHost;
    cardsim::Generation mGeneration = cardsim::Generation::V4;
    std::optional<cardsim::Card> mCard;
    std::optional<cardsim::V1Card> mV1Card;
};

} // namespace reader_device_testing
