#pragma once

// The driver host: loads a driver library and plays the framework's part
// around it, from start-up through I/O control requests to shut-down.

#include <host/DriverLibrary.h>

#include <platform/UmdfFramework.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::host {

struct HostOptions
{
    std::string libraryPath;
    /// The class of the driver object, as the driver's installation names it.
    CLSID driverClass{};
    /// How long shut-down waits for the driver to complete the requests it
    /// cancelled; what is left then is completed by the host and reported.
    std::chrono::milliseconds completionTimeout{5000};
};

class DriverHost;

/// The caller's handle of one I/O control request. It does not keep the
/// framework's request alive: the host drops that when the request completes.
/// Thread-safe.
class IoControl
{
public:
    ULONG id() const;
    ULONG controlCode() const;
    /// Waits at most timeout; nullopt while the request is pending.
    std::optional<umdf::RequestResult> wait(std::chrono::milliseconds timeout) const;
    bool isCompleted() const;
    /// Cancels the request on the calling thread (the driver's OnCancel runs
    /// here when the request is marked cancelable). False when it was
    /// completed or cancelled before.
    bool cancel() const;

private:
    friend class DriverHost;
    struct State;
    explicit IoControl(std::shared_ptr<State> state) : mState(std::move(state)) {}

    std::shared_ptr<State> mState;
};

/// Runs one driver library with one device. start() goes up in the
/// framework's order: load and attach the library, create the driver object
/// through its class factory, OnInitialize, OnDeviceAdd, OnPrepareHardware,
/// OnD0Entry. stop() goes back: no new requests, OnQueryRemove, cancel what
/// is pending, OnD0Exit, OnReleaseHardware, delete the device,
/// OnDeinitialize, release the driver object, check that no framework object
/// is left, detach and unload the library. Each request is dispatched on a
/// worker thread of its own. sendIoControl may be called from any thread;
/// start and stop from one thread.
class DriverHost
{
public:
    explicit DriverHost(HostOptions options);
    /// Stops a started host; its findings are dropped.
    ~DriverHost();
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;

    /// DriverLoadError when the library cannot be loaded or a start-up step
    /// fails; the steps that ran are undone then.
    void start();
    /// std::logic_error when the host does not take requests (not started,
    /// or stopping).
    IoControl sendIoControl(ULONG controlCode, std::vector<BYTE> input, SIZE_T outputSize);
    /// The driver errors noticed during the whole run and the problems found
    /// at shut-down (vetoed removal, requests the driver never completed,
    /// references left); empty for a clean run.
    std::vector<std::string> stop();

    bool isRunning() const;
    /// The framework's records of the running device.
    std::vector<umdf::DeviceInterface> deviceInterfaces() const;
    /// The running device, for tests that look at its queue or call its
    /// callbacks themselves (OnQueryStop, OnSurpriseRemoval); null when
    /// stopped. Drop the reference before stop(), or it counts as left over.
    ComPtr<umdf::FrameworkDevice> device() const { return mDevice; }
    bool powerPolicyOwner() const;
    /// Driver errors noticed so far.
    std::vector<std::string> errors() const;
    /// The framework objects alive now.
    std::vector<umdf::LiveObject> liveObjects() const;

private:
    struct Worker
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void tearDown(std::vector<std::string>& problems);
    void reapWorkers(bool all);
    void requestCompleted(const std::shared_ptr<IoControl::State>& state);

    const HostOptions mOptions;
    std::shared_ptr<umdf::Framework> mFramework;
    std::unique_ptr<DriverLibrary> mLibrary;
    ComPtr<IDriverEntry> mEntry;
    ComPtr<umdf::FrameworkDriver> mDriver;
    ComPtr<umdf::FrameworkDevice> mDevice;
    ComPtr<umdf::FrameworkIoQueue> mQueue;
    bool mInitialized = false;      // OnInitialize succeeded
    bool mHardwarePrepared = false; // OnPrepareHardware succeeded
    bool mInD0 = false;             // OnD0Entry succeeded

    mutable std::mutex mMutex; // guards what follows
    bool mAccepting = false;
    std::vector<std::shared_ptr<IoControl::State>> mPending;
    std::vector<Worker> mWorkers;
};

} // namespace platform::host
