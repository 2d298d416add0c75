#pragma once

// A driver entry linked into a test, benchmark or fuzz target: what the
// product's driver object does for the device (nothing on initialisation,
// the reader device on OnDeviceAdd), with the class-object function that
// the driver host runs in-process, the host's options for it, and what the
// card detection task does to the device when the active card comes or goes.

#include <ActiveCardState.h>
#include <CMyDevice.h>
#include <PendingRequestHolder.h>

#include <Smartcard/MicroSDSmartcardReader.h>

#include <host/DriverHost.h>

#include <platform/ComObject.h>
#include <platform/Umdf.h>
#include <platform/testing/DriverClassFactory.h>

#include <memory>

namespace reader_device_testing {

// {6E2A41C7-3B59-4D0A-9F18-C5D7E0B2A364}
constexpr CLSID CLSID_TestReaderDriver = {
    0x6E2A41C7, 0x3B59, 0x4D0A, {0x9F, 0x18, 0xC5, 0xD7, 0xE0, 0xB2, 0xA3, 0x64}};

class TestReaderDriver final : public platform::ComObject<IDriverEntry>
{
public:
    HRESULT OnInitialize(IWDFDriver*) override { return S_OK; }
    HRESULT OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* deviceInit) override
    {
        return kestrova::windows::pcsc::CMyDevice::CreateInstance(driver, deviceInit);
    }
    void OnDeinitialize(IWDFDriver*) override {}
};

inline HRESULT testReaderDriverClassObject(REFCLSID clsid, REFIID riid, LPVOID* object)
{
    return platform::testing::driverClassObject<TestReaderDriver>(CLSID_TestReaderDriver, clsid, riid, object);
}

/// The driver host's options that run the reader device of the driver entry
/// above.
inline platform::host::HostOptions testReaderDriverHostOptions()
{
    platform::host::HostOptions options;
    options.classObject = testReaderDriverClassObject;
    options.driverClass = CLSID_TestReaderDriver;
    return options;
}

/// What the card detection task does when a card becomes the active card:
/// under the holder lock it sets the record and takes the parked
/// IS_PRESENT, which it completes afterwards.
inline void setActiveCard(std::shared_ptr<kestrova::Smartcard::MicroSDSmartcardReader::MicroSDReaderConfig> config)
{
    using namespace kestrova::windows::pcsc;
    platform::ComPtr<IWDFIoRequest> taken;
    {
        Poco::FastMutex::ScopedLock lock(PendingRequestHolder::lock());
        ActiveCardState::instance().set(4, std::move(config));
        taken = pendingPresentRequest.take();
    }
    PendingRequestHolder::completeTaken(taken);
}

/// What it does when the active card leaves: the same with the parked
/// IS_ABSENT.
inline void clearActiveCard()
{
    using namespace kestrova::windows::pcsc;
    platform::ComPtr<IWDFIoRequest> taken;
    {
        Poco::FastMutex::ScopedLock lock(PendingRequestHolder::lock());
        ActiveCardState::instance().clear();
        taken = pendingAbsentRequest.take();
    }
    PendingRequestHolder::completeTaken(taken);
}

} // namespace reader_device_testing
