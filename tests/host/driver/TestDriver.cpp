// A small driver library for the host's tests: it implements the driver's
// side of the framework and serves the I/O controls of TestDriverControl.h.

#include "TestDriverControl.h"

#include <platform/Drives.h>
#include <platform/SmartcardIoctl.h>
#include <platform/Win32Module.h>
#include <platform/testing/DriverClassFactory.h>

#include <cstring>
#include <stdexcept>

#ifndef TESTDRIVER_MAJOR
#define TESTDRIVER_MAJOR 1
#endif
#ifndef TESTDRIVER_MINOR
#define TESTDRIVER_MINOR 9
#endif

using platform::ComObject;
using platform::ComPtr;
using platform::makeComObject;

namespace testdriver {

// {786A8004-4EE1-49BE-AF8F-A9FF7B24AB6D}
constexpr CLSID CLSID_TestDriver = {0x786A8004, 0x4EE1, 0x49BE, {0xAF, 0x8F, 0xA9, 0xFF, 0x7B, 0x24, 0xAB, 0x6D}};

Control gControl;

class Device final : public ComObject<IPnpCallbackHardware, IPnpCallback, IRequestCallbackCancel>
{
public:
    ~Device() override { gControl.record("~Device"); }

    HRESULT OnPrepareHardware(IWDFDevice* device) override;
    HRESULT OnReleaseHardware(IWDFDevice*) override
    {
        gControl.record("OnReleaseHardware");
        mDevice.reset();
        return S_OK;
    }
    HRESULT OnD0Entry(IWDFDevice*, WDF_POWER_DEVICE_STATE previous) override
    {
        gControl.record("OnD0Entry " + std::to_string(previous));
        return S_OK;
    }
    HRESULT OnD0Exit(IWDFDevice*, WDF_POWER_DEVICE_STATE next) override
    {
        gControl.record("OnD0Exit " + std::to_string(next));
        return S_OK;
    }
    void OnSurpriseRemoval(IWDFDevice*) override { gControl.record("OnSurpriseRemoval"); }
    HRESULT OnQueryRemove(IWDFDevice*) override
    {
        gControl.record("OnQueryRemove");
        return S_OK;
    }
    HRESULT OnQueryStop(IWDFDevice*) override
    {
        gControl.record("OnQueryStop");
        return S_OK;
    }

    void OnCancel(IWDFIoRequest* request) override
    {
        BYTE fault = CANCEL_COMPLETES;
        {
            std::lock_guard<std::mutex> lock(gControl.mutex);
            auto& held = gControl.held;
            for (auto it = held.begin(); it != held.end(); ++it)
                if (it->get() == request)
                {
                    held.erase(it);
                    break;
                }
            const auto found = gControl.cancelFaults.find(request);
            if (found != gControl.cancelFaults.end())
            {
                fault = found->second;
                gControl.cancelFaults.erase(found);
            }
        }
        if (fault == CANCEL_THROWS)
            throw std::runtime_error("no cancelling today");
        request->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_CANCELLED), 0);
        if (fault == CANCEL_COMPLETES_THEN_THROWS)
            throw std::runtime_error("completed, then failed");
    }

    void ioControl(IWDFIoRequest* request, ULONG code);

private:
    void park(IWDFIoRequest* request, bool cancelable, BYTE cancelFault);
    ComPtr<IWDFIoRequest> takeHeld();

    ComPtr<IWDFDevice> mDevice;
};

class Queue final : public ComObject<IQueueCallbackDeviceIoControl>
{
public:
    explicit Queue(Device* parent) : mParent(parent) {}
    ~Queue() override { gControl.record("~Queue"); }

    void OnDeviceIoControl(IWDFIoQueue*, IWDFIoRequest* request, ULONG code, SIZE_T,
                           SIZE_T) override
    {
        mParent->ioControl(request, code);
    }

private:
    ComPtr<Device> mParent;
};

HRESULT Device::OnPrepareHardware(IWDFDevice* device)
{
    gControl.record("OnPrepareHardware");
    mDevice = ComPtr<IWDFDevice>(device);
    auto queue = makeComObject<Queue>(this);
    ComPtr<IWDFIoQueue> frameworkQueue;
    return mDevice->CreateIoQueue(queue->identity(), TRUE, WdfIoQueueDispatchParallel, FALSE, TRUE,
                                  frameworkQueue.put());
}

void Device::park(IWDFIoRequest* request, bool cancelable, BYTE cancelFault)
{
    std::unique_lock<std::mutex> lock(gControl.mutex);
    if (cancelable)
    {
        if (cancelFault != CANCEL_COMPLETES)
            gControl.cancelFaults[request] = cancelFault;
        // Marked under the lock, so that nobody takes it from the list unmarked.
        ComPtr<IRequestCallbackCancel> callback;
        QueryInterface(IID_IRequestCallbackCancel, callback.putVoid());
        if (FAILED(request->MarkCancelable(callback.get())))
        {
            lock.unlock();
            request->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_CANCELLED), 0);
            return;
        }
    }
    gControl.held.emplace_back(request);
    gControl.changed.notify_all();
}

ComPtr<IWDFIoRequest> Device::takeHeld()
{
    std::lock_guard<std::mutex> lock(gControl.mutex);
    if (gControl.held.empty())
        return nullptr;
    ComPtr<IWDFIoRequest> request = std::move(gControl.held.front());
    gControl.held.erase(gControl.held.begin());
    return request;
}

void Device::ioControl(IWDFIoRequest* request, ULONG code)
{
    ComPtr<IWDFMemory> input;
    ComPtr<IWDFMemory> output;
    request->GetInputMemory(input.put());
    request->GetOutputMemory(output.put());
    SIZE_T inputSize = 0;
    const BYTE* in = input ? static_cast<const BYTE*>(input->GetDataBuffer(&inputSize)) : nullptr;
    const BYTE firstByte = inputSize > 0 ? in[0] : 0;
    switch (code)
    {
    case IOCTL_ECHO:
    {
        SIZE_T size = 0;
        const void* bytes = input ? input->GetDataBuffer(&size) : nullptr;
        const HRESULT hr = output ? output->CopyFromBuffer(0, bytes, size)
                                  : HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
        request->CompleteWithInformation(hr, SUCCEEDED(hr) ? size : 0);
        return;
    }
    case IOCTL_COPY:
    {
        if (!output || inputSize < 16)
        {
            request->Complete(HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));
            return;
        }
        std::uint64_t offset = 0;
        std::uint64_t count = 0;
        std::memcpy(&offset, in, 8);
        std::memcpy(&count, in + 8, 8);
        // The source is never read beyond what is copied; a refused copy
        // reads nothing, so a small source serves any count.
        std::vector<BYTE> pattern(count <= 1 << 20 ? count : 1, COPY_PATTERN);
        SIZE_T outputSize = 0;
        output->GetDataBuffer(&outputSize);
        // The whole output buffer is reported, so that a refused copy shows it untouched.
        request->CompleteWithInformation(output->CopyFromBuffer(offset, pattern.data(), count),
                                         outputSize);
        return;
    }
    case IOCTL_PARK:
        park(request, true, firstByte);
        return;
    case IOCTL_HOLD:
        park(request, false, CANCEL_COMPLETES);
        return;
    case IOCTL_RELEASE:
    case IOCTL_RELEASE_UNMARKED:
    {
        gControl.releasesEntered.fetch_add(1);
        if (auto held = takeHeld())
        {
            // A failed unmark means a cancellation has the request: OnCancel completes it.
            if (code == IOCTL_RELEASE_UNMARKED || SUCCEEDED(held->UnmarkCancelable()))
                held->CompleteWithInformation(S_OK, 0);
        }
        request->Complete(S_OK);
        return;
    }
    case IOCTL_BARRIER:
    {
        std::uint32_t n = 0;
        if (inputSize >= 4)
            std::memcpy(&n, in, 4);
        bool met = false;
        {
            std::unique_lock<std::mutex> lock(gControl.mutex);
            ++gControl.inside;
            gControl.changed.notify_all();
            met = gControl.changed.wait_for(lock, std::chrono::seconds(10), [n] {
                return gControl.inside >= static_cast<int>(n);
            });
        }
        request->Complete(met ? S_OK : HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));
        return;
    }
    case IOCTL_COMPLETE_TWICE:
        request->Complete(S_OK);
        request->Complete(E_FAIL);
        return;
    case IOCTL_LEAK:
    {
        std::lock_guard<std::mutex> lock(gControl.mutex);
        gControl.leaked.emplace_back(request);
        break;
    }
    case IOCTL_KEEP_DEVICE:
    {
        std::lock_guard<std::mutex> lock(gControl.mutex);
        gControl.kept.emplace_back(identity());
        break;
    }
    case IOCTL_THROW:
        if (firstByte == HANDLER_THROWS_NON_STANDARD)
            throw 42;
        if (firstByte == HANDLER_COMPLETES_THEN_THROWS)
        {
            request->Complete(S_OK);
            throw std::runtime_error("completed, then failed");
        }
        throw std::runtime_error("handler failed");
    case IOCTL_STUCK:
    {
        std::unique_lock<std::mutex> lock(gControl.mutex);
        gControl.stuckInside = true;
        gControl.changed.notify_all();
        // Capped, so that a test that fails before releasing it still ends.
        gControl.changed.wait_for(lock, std::chrono::seconds(10),
                                  [] { return gControl.stuckReleased; });
        lock.unlock();
        request->Complete(S_OK);
        return;
    }
    case IOCTL_LOGICAL_DRIVES:
    {
        const DWORD drives = GetLogicalDrives();
        const BYTE bytes[4] = {static_cast<BYTE>(drives), static_cast<BYTE>(drives >> 8),
                               static_cast<BYTE>(drives >> 16), static_cast<BYTE>(drives >> 24)};
        const HRESULT hr = output ? output->CopyFromBuffer(0, bytes, sizeof bytes)
                                  : HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
        request->CompleteWithInformation(hr, SUCCEEDED(hr) ? sizeof bytes : 0);
        return;
    }
    case IOCTL_ADD_DRIVE:
    {
        if (inputSize < 2)
            break;
        platform::Drive drive;
        drive.root.assign(reinterpret_cast<const char*>(in) + 1, inputSize - 1);
        platform::DriveTable::set(static_cast<char>(in[0]), drive);
        request->Complete(S_OK);
        return;
    }
    default:
        break;
    }
    request->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), 0);
}

class Driver final : public ComObject<IDriverEntry>
{
public:
    ~Driver() override { gControl.record("~Driver"); }

    HRESULT OnInitialize(IWDFDriver*) override
    {
        gControl.record("OnInitialize");
        return S_OK;
    }
    HRESULT OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* deviceInit) override
    {
        gControl.record("OnDeviceAdd");
        if (driver == nullptr || deviceInit == nullptr)
            return E_INVALIDARG;
        deviceInit->SetPowerPolicyOwnership(TRUE);
        auto device = makeComObject<Device>();
        ComPtr<IWDFDevice> frameworkDevice;
        HRESULT hr = driver->CreateDevice(deviceInit, device->identity(), frameworkDevice.put());
        if (SUCCEEDED(hr))
            hr = frameworkDevice->CreateDeviceInterface(GUID_DEVINTERFACE_SMARTCARD_READER, nullptr);
        return hr;
    }
    void OnDeinitialize(IWDFDriver*) override
    {
        gControl.record("OnDeinitialize");
        // Requests held without a cancel callback are dropped here; the
        // host has completed them.
        std::lock_guard<std::mutex> lock(gControl.mutex);
        gControl.held.clear();
    }
};

} // namespace testdriver

using namespace testdriver;

extern "C" Control* testdriver_control()
{
    return &gControl;
}

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object)
{
    return platform::testing::driverClassObject<Driver>(CLSID_TestDriver, clsid, riid, object);
}

extern "C" const UMDF_VERSION_DATA Microsoft_WDF_UMDF_Version = {TESTDRIVER_MAJOR, TESTDRIVER_MINOR,
                                                                 nullptr};

#ifndef TESTDRIVER_NO_ENTRY
extern "C" BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    gControl.record("DllMain " + std::to_string(reason));
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(instance);
    return TRUE;
}
#endif
