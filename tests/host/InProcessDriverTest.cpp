// A driver linked into the test itself, run by the host through its
// class-object function instead of a library.

#include <host/DriverHost.h>

#include <platform/SmartcardIoctl.h>
#include <platform/testing/DriverClassFactory.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>

using namespace platform;
using namespace platform::host;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// {3C0B7A52-91D4-4E0F-8B6A-2F1D5E7C9A13}
constexpr CLSID CLSID_InProcessDriver = {0x3C0B7A52, 0x91D4, 0x4E0F, {0x8B, 0x6A, 0x2F, 0x1D, 0x5E, 0x7C, 0x9A, 0x13}};

constexpr ULONG IOCTL_ECHO = 0x80003000; // output := input
constexpr ULONG IOCTL_MEET = 0x80003004; // return only when two handlers run at once
constexpr ULONG IOCTL_KEEP = 0x80003008; // keep a reference on the request

// What the driver did, for the tests to read.
struct Journal
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    int meeting = 0;
    std::vector<ComPtr<IWDFIoRequest>> kept;

    void record(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
};

Journal gJournal;

class Device final : public ComObject<IPnpCallbackHardware, IPnpCallback>
{
public:
    ~Device() override { gJournal.record("~Device"); }

    HRESULT OnPrepareHardware(IWDFDevice* device) override;
    HRESULT OnReleaseHardware(IWDFDevice*) override
    {
        gJournal.record("OnReleaseHardware");
        return S_OK;
    }
    HRESULT OnD0Entry(IWDFDevice*, WDF_POWER_DEVICE_STATE) override
    {
        gJournal.record("OnD0Entry");
        return S_OK;
    }
    HRESULT OnD0Exit(IWDFDevice*, WDF_POWER_DEVICE_STATE) override
    {
        gJournal.record("OnD0Exit");
        return S_OK;
    }
    void OnSurpriseRemoval(IWDFDevice*) override {}
    HRESULT OnQueryRemove(IWDFDevice*) override
    {
        gJournal.record("OnQueryRemove");
        return S_OK;
    }
    HRESULT OnQueryStop(IWDFDevice*) override { return S_OK; }
};

class Queue final : public ComObject<IQueueCallbackDeviceIoControl>
{
public:
    // The queue holds its device, as a driver's queue object does.
    explicit Queue(Device* device) : mDevice(device) {}
    ~Queue() override { gJournal.record("~Queue"); }

    void OnDeviceIoControl(IWDFIoQueue*, IWDFIoRequest* request, ULONG code, SIZE_T,
                           SIZE_T) override
    {
        if (code == IOCTL_ECHO)
        {
            ComPtr<IWDFMemory> input;
            ComPtr<IWDFMemory> output;
            request->GetInputMemory(input.put());
            request->GetOutputMemory(output.put());
            SIZE_T size = 0;
            const void* bytes = input ? input->GetDataBuffer(&size) : nullptr;
            const HRESULT hr = output ? output->CopyFromBuffer(0, bytes, size) : E_POINTER;
            request->CompleteWithInformation(hr, SUCCEEDED(hr) ? size : 0);
            return;
        }
        if (code == IOCTL_MEET)
        {
            std::unique_lock<std::mutex> lock(gJournal.mutex);
            ++gJournal.meeting;
            gJournal.changed.notify_all();
            const bool met = gJournal.changed.wait_for(lock, seconds(10),
                                                       [] { return gJournal.meeting >= 2; });
            lock.unlock();
            request->Complete(met ? S_OK : E_FAIL);
            return;
        }
        if (code == IOCTL_KEEP)
        {
            std::lock_guard<std::mutex> lock(gJournal.mutex);
            gJournal.kept.emplace_back(request);
        }
        request->Complete(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
    }

private:
    ComPtr<Device> mDevice;
};

HRESULT Device::OnPrepareHardware(IWDFDevice* device)
{
    gJournal.record("OnPrepareHardware");
    auto queue = makeComObject<Queue>(this);
    ComPtr<IWDFIoQueue> frameworkQueue;
    return device->CreateIoQueue(queue->identity(), TRUE, WdfIoQueueDispatchParallel, FALSE, TRUE,
                                 frameworkQueue.put());
}

class Driver final : public ComObject<IDriverEntry>
{
public:
    ~Driver() override { gJournal.record("~Driver"); }

    HRESULT OnInitialize(IWDFDriver*) override
    {
        gJournal.record("OnInitialize");
        return S_OK;
    }
    HRESULT OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* deviceInit) override
    {
        gJournal.record("OnDeviceAdd");
        auto device = makeComObject<Device>();
        ComPtr<IWDFDevice> frameworkDevice;
        HRESULT hr = driver->CreateDevice(deviceInit, device->identity(), frameworkDevice.put());
        if (SUCCEEDED(hr))
            hr = frameworkDevice->CreateDeviceInterface(GUID_DEVINTERFACE_SMARTCARD_READER,
                                                        nullptr);
        return hr;
    }
    void OnDeinitialize(IWDFDriver*) override { gJournal.record("OnDeinitialize"); }
};

HRESULT inProcessClassObject(REFCLSID clsid, REFIID riid, LPVOID* object)
{
    return platform::testing::driverClassObject<Driver>(CLSID_InProcessDriver, clsid, riid, object);
}

HostOptions inProcessOptions()
{
    HostOptions options;
    options.classObject = inProcessClassObject;
    options.driverClass = CLSID_InProcessDriver;
    options.completionTimeout = seconds(10);
    return options;
}

umdf::RequestResult waitFor(const IoControl& request)
{
    const auto result = request.wait(seconds(10));
    if (!result)
        throw std::runtime_error("request " + std::to_string(request.id()) + " never completed");
    return *result;
}

class InProcessDriverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> lock(gJournal.mutex);
        gJournal.events.clear();
        gJournal.meeting = 0;
    }
    void TearDown() override
    {
        std::vector<ComPtr<IWDFIoRequest>> kept; // released outside the lock
        std::lock_guard<std::mutex> lock(gJournal.mutex);
        kept.swap(gJournal.kept);
    }

    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lock(gJournal.mutex);
        return gJournal.events;
    }
};

} // namespace

TEST_F(InProcessDriverTest, RunsTheSameLifecycleAndParallelDispatchWithoutALibrary)
{
    DriverHost host(inProcessOptions());
    host.start();
    ASSERT_EQ(1u, host.deviceInterfaces().size());

    const auto echo = waitFor(host.sendIoControl(IOCTL_ECHO, {4, 5, 6}, 3));
    EXPECT_EQ(S_OK, echo.status);
    EXPECT_EQ((std::vector<BYTE>{4, 5, 6}), echo.output);
    // Each handler returns only when the other one runs too.
    const IoControl first = host.sendIoControl(IOCTL_MEET, {}, 0);
    const IoControl second = host.sendIoControl(IOCTL_MEET, {}, 0);
    EXPECT_EQ(S_OK, waitFor(first).status);
    EXPECT_EQ(S_OK, waitFor(second).status);

    EXPECT_EQ(std::vector<std::string>{}, host.stop());
    EXPECT_TRUE(host.liveObjects().empty());
    // The objects go when the framework drops its references, as with a library.
    const std::vector<std::string> expected = {
        "OnInitialize", "OnDeviceAdd", "OnPrepareHardware", "OnD0Entry",      "OnQueryRemove",
        "OnD0Exit",     "OnReleaseHardware", "~Queue",      "~Device",        "OnDeinitialize",
        "~Driver",
    };
    EXPECT_EQ(expected, events());
}

TEST_F(InProcessDriverTest, ShutDownChecksFindWhatTheDriverKeeps)
{
    DriverHost host(inProcessOptions());
    host.start();
    waitFor(host.sendIoControl(IOCTL_KEEP, {}, 0));

    // No library line: there is no library to keep loaded.
    const std::vector<std::string> expected = {
        "IWDFIoRequest 1 (I/O control 0x80003008) still has 1 reference(s) after shut-down",
    };
    EXPECT_EQ(expected, host.stop());
}

TEST_F(InProcessDriverTest, RefusesOptionsWithoutOneDriverAndAnUnknownClass)
{
    HostOptions both = inProcessOptions();
    both.libraryPath = "/some/libdriver.so";
    HostOptions neither;
    for (const HostOptions& options : {both, neither})
    {
        DriverHost host(options);
        EXPECT_THROW(host.start(), std::invalid_argument);
        EXPECT_FALSE(host.isRunning());
    }

    HostOptions unknown = inProcessOptions();
    unknown.driverClass = IID_IUnknown;
    DriverHost host(unknown);
    try
    {
        host.start();
        ADD_FAILURE() << "started";
    }
    catch (const DriverLoadError& e)
    {
        EXPECT_STREQ("in-process driver: the class-object function gave no class factory for "
                     "{00000000-0000-0000-C000-000000000046} (0x80040111)",
                     e.what());
    }
    EXPECT_EQ(std::vector<std::string>{}, host.stop());
}
