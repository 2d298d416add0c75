#pragma once

// A driver entry linked into a test, benchmark or fuzz target: what the
// product's driver object does for the device (nothing on initialisation,
// the reader device on OnDeviceAdd), with the class-object function that
// the driver host runs in-process.

#include <CMyDevice.h>

#include <platform/ComObject.h>
#include <platform/Umdf.h>
#include <platform/testing/DriverClassFactory.h>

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

} // namespace reader_device_testing
