#pragma once

// The driver host: loads a driver library and plays the framework's part
// around it, from start-up through I/O control requests to shut-down.

#include <host/DriverLibrary.h>

#include <platform/UmdfFramework.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::host {

/// The class-object entry of a driver: DllGetClassObject's signature.
using ClassObjectFunction = HRESULT (*)(REFCLSID clsid, REFIID riid, LPVOID* object);

/// What the host runs. Give exactly one of libraryPath (the normal way) and
/// classObject.
struct HostOptions
{
    /// The driver library to load.
    std::string libraryPath;
    /// In place of a library: the class-object function of a driver that is
    /// linked into this process. The host runs the same lifecycle on it,
    /// with the same framework objects, reference counting, parallel
    /// dispatch and shut-down checks; only the library's own steps are left
    /// out: no load, no version check, no entry function, nothing to keep
    /// loaded.
    ClassObjectFunction classObject = nullptr;
    /// The class of the driver object, as the driver's installation names it.
    CLSID driverClass{};
    /// How long shut-down waits for the driver to complete the requests it
    /// cancelled and for its I/O control handlers to return; a request left
    /// then is completed by the host, a handler left running is detached,
    /// and both are reported.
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

/// Runs one driver (a library, or a class-object function in this process)
/// with one device. start() goes up in the framework's order: load and
/// attach the library, create the driver object through its class factory,
/// OnInitialize, OnDeviceAdd, OnPrepareHardware, OnD0Entry. stop() goes
/// back: no new requests, OnQueryRemove, cancel what is pending and wait (at
/// most the completion time-out) for the requests and handlers, OnD0Exit,
/// OnReleaseHardware, delete the device, OnDeinitialize, release the driver
/// object, check that no framework object is left, detach and unload the
/// library. Each request is dispatched on a worker thread; a worker serves
/// one request at a time and is kept for the next.
/// sendIoControl and liveObjects may be called from any thread; start and
/// stop from one thread.
class DriverHost
{
public:
    explicit DriverHost(HostOptions options);
    /// Stops a started host; its findings are dropped.
    ~DriverHost();
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;

    /// DriverLoadError when the library cannot be loaded or a start-up step
    /// fails; the steps that ran are undone then. std::invalid_argument when
    /// the options name no driver or two.
    void start();
    /// std::logic_error when the host does not take requests (not started,
    /// or stopping).
    IoControl sendIoControl(ULONG controlCode, std::vector<BYTE> input, SIZE_T outputSize);
    /// The driver errors noticed during the whole run and the problems found
    /// at shut-down (vetoed removal, requests the driver never completed,
    /// handlers that never returned, references left); empty for a clean
    /// run. Returns within about the completion time-out even when the
    /// driver's handlers do not: their threads are left running, with the
    /// objects they use and the library's code kept alive.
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
    /// A thread that dispatches one request at a time and then waits for
    /// the next, until stop(). It shares only this record and the framework
    /// objects it holds, never the host, so that it may outlive the host.
    /// The same thread serves request after request: a thread made for each
    /// one would make every card exchange of its handler wait on a thread
    /// that has not run yet.
    struct Worker
    {
        struct State
        {
            std::mutex mutex;
            std::condition_variable changed;
            ComPtr<umdf::FrameworkIoRequest> job; // handed over, not yet taken
            bool returned = false; // the driver's handler of the last job has returned
            bool quit = false;     // end once the handler has returned
            std::string requestName; // of the last job
        };
        std::thread thread;
        std::shared_ptr<State> state;
    };

    std::string driverName() const;
    void tearDown(std::vector<std::string>& problems);
    /// Hands the request to a worker whose handler has returned, else to a
    /// new worker; the caller holds mMutex.
    void dispatchOnWorker(const ComPtr<umdf::FrameworkIoRequest>& request);
    /// Ends and joins the workers whose handlers return before the
    /// deadline; detaches the others and reports each. True when none was
    /// left running.
    bool joinWorkers(std::chrono::steady_clock::time_point deadline,
                     std::vector<std::string>& findings);

    const HostOptions mOptions;
    std::shared_ptr<umdf::Framework> mFramework;
    std::unique_ptr<DriverLibrary> mLibrary; // null for an in-process driver
    bool mStarted = false;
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
