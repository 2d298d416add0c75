#include <host/DriverHost.h>

#include <platform/NtStatus.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <stdexcept>

namespace platform::host {

struct IoControl::State
{
    ULONG id = 0;
    ULONG controlCode = 0;
    mutable std::mutex mutex;
    mutable std::condition_variable completed;
    ComPtr<umdf::FrameworkIoRequest> request; // until the request completes
    std::optional<umdf::RequestResult> result;
};

ULONG IoControl::id() const
{
    return mState->id;
}

ULONG IoControl::controlCode() const
{
    return mState->controlCode;
}

std::optional<umdf::RequestResult> IoControl::wait(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mState->mutex);
    mState->completed.wait_for(lock, timeout, [this] { return mState->result.has_value(); });
    return mState->result;
}

bool IoControl::isCompleted() const
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->result.has_value();
}

bool IoControl::cancel() const
{
    ComPtr<umdf::FrameworkIoRequest> request;
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        request = mState->request;
    }
    return request && request->cancel();
}

namespace {

/// Calls into the driver. An exception must not cross this boundary; one
/// that does is recorded and turned into E_UNEXPECTED.
template <class Call>
HRESULT callDriver(umdf::Framework& framework, const char* what, Call call)
{
    try
    {
        return call();
    }
    catch (const std::exception& e)
    {
        framework.reportError(std::string(what) + " let an exception escape: " + e.what());
    }
    catch (...)
    {
        framework.reportError(std::string(what) + " let an exception escape");
    }
    return E_UNEXPECTED;
}

} // namespace

DriverHost::DriverHost(HostOptions options) : mOptions(std::move(options)) {}

DriverHost::~DriverHost()
{
    if (mStarted)
        stop();
}

std::string DriverHost::driverName() const
{
    return mOptions.classObject != nullptr ? "in-process driver"
                                           : "driver library '" + mOptions.libraryPath + "'";
}

void DriverHost::start()
{
    if (mStarted)
        throw std::logic_error("the driver host is started already");
    if (mOptions.libraryPath.empty() == (mOptions.classObject == nullptr))
        throw std::invalid_argument(
            "the driver host runs either a driver library or a class-object function");
    mFramework = umdf::Framework::create();
    if (mOptions.classObject == nullptr)
        mLibrary = std::make_unique<DriverLibrary>(mOptions.libraryPath);
    mStarted = true;
    auto fail = [this](const std::string& what, HRESULT hr) {
        throw DriverLoadError(driverName() + ": " + what + " (" + umdf::hresultText(hr) + ")");
    };
    umdf::Framework& framework = *mFramework;
    try
    {
        const char* classObjectName = mLibrary ? "DllGetClassObject" : "the class-object function";
        ComPtr<IClassFactory> factory;
        HRESULT hr = callDriver(framework, classObjectName, [&] {
            return mLibrary ? mLibrary->getClassObject(mOptions.driverClass, IID_IClassFactory,
                                                       factory.putVoid())
                            : mOptions.classObject(mOptions.driverClass, IID_IClassFactory,
                                                   factory.putVoid());
        });
        if (FAILED(hr) || !factory)
            fail(std::string(classObjectName) + " gave no class factory for " +
                     guidToString(mOptions.driverClass),
                 hr);
        hr = callDriver(framework, "IClassFactory::CreateInstance", [&] {
            return factory->CreateInstance(nullptr, IID_IDriverEntry, mEntry.putVoid());
        });
        factory.reset();
        if (FAILED(hr) || !mEntry)
            fail("the class factory made no driver object", hr);

        mDriver = framework.make<umdf::FrameworkDriver>();
        hr = callDriver(framework, "IDriverEntry::OnInitialize",
                        [&] { return mEntry->OnInitialize(mDriver.get()); });
        if (FAILED(hr))
            fail("OnInitialize failed", hr);
        mInitialized = true;

        auto deviceInit = framework.make<umdf::FrameworkDeviceInitialize>();
        hr = callDriver(framework, "IDriverEntry::OnDeviceAdd",
                        [&] { return mEntry->OnDeviceAdd(mDriver.get(), deviceInit.get()); });
        deviceInit.reset();
        if (FAILED(hr))
            fail("OnDeviceAdd failed", hr);
        const auto devices = mDriver->devices();
        if (devices.empty())
            fail("OnDeviceAdd made no device", hr);
        mDevice = devices.front();

        const ComPtr<IUnknown> callbacks = mDevice->callbacks();
        if (auto hardware = callbacks.as<IPnpCallbackHardware>())
        {
            hr = callDriver(framework, "IPnpCallbackHardware::OnPrepareHardware",
                            [&] { return hardware->OnPrepareHardware(mDevice.get()); });
            if (FAILED(hr))
                fail("OnPrepareHardware failed", hr);
        }
        mHardwarePrepared = true;
        mQueue = mDevice->defaultQueue();
        if (!mQueue)
            fail("the driver made no default I/O queue", E_UNEXPECTED);
        if (auto pnp = callbacks.as<IPnpCallback>())
        {
            hr = callDriver(framework, "IPnpCallback::OnD0Entry",
                            [&] { return pnp->OnD0Entry(mDevice.get(), WdfPowerDeviceD3Final); });
            if (FAILED(hr))
                fail("OnD0Entry failed", hr);
        }
        mInD0 = true;
        std::lock_guard<std::mutex> lock(mMutex);
        mAccepting = true;
    }
    catch (...)
    {
        std::vector<std::string> ignored; // the load error says what went wrong
        tearDown(ignored);
        throw;
    }
}

IoControl DriverHost::sendIoControl(ULONG controlCode, std::vector<BYTE> input, SIZE_T outputSize)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mAccepting)
        throw std::logic_error("the driver host takes no requests now");

    auto state = std::make_shared<IoControl::State>();
    std::weak_ptr<IoControl::State> weakState = state;
    auto request = mFramework->make<umdf::FrameworkIoRequest>(
        controlCode, std::move(input), outputSize,
        [weakState](umdf::FrameworkIoRequest& completed) {
            const auto state = weakState.lock();
            if (!state)
                return;
            ComPtr<umdf::FrameworkIoRequest> dropped; // released outside the lock
            {
                std::lock_guard<std::mutex> stateLock(state->mutex);
                state->result = completed.waitForCompletion(std::chrono::milliseconds(0));
                dropped = std::move(state->request);
            }
            state->completed.notify_all();
        });
    state->id = request->id();
    state->controlCode = controlCode;
    state->request = request;

    // Completed requests leave the list here, so that it holds only what may
    // still be pending.
    std::vector<std::shared_ptr<IoControl::State>> pending;
    for (auto& entry : mPending)
    {
        std::lock_guard<std::mutex> stateLock(entry->mutex);
        if (!entry->result)
            pending.push_back(entry);
    }
    pending.push_back(state);
    mPending.swap(pending);

    dispatchOnWorker(request);
    return IoControl(state);
}

std::vector<std::string> DriverHost::stop()
{
    std::vector<std::string> problems;
    if (!mStarted)
        return problems;
    tearDown(problems);
    return problems;
}

void DriverHost::tearDown(std::vector<std::string>& problems)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mAccepting = false;
    }
    umdf::Framework& framework = *mFramework;
    std::vector<std::string> findings;
    bool handlersReturned = true;

    if (mDevice)
    {
        const ComPtr<IUnknown> callbacks = mDevice->callbacks();
        const auto pnp = callbacks.as<IPnpCallback>();
        if (pnp && mInD0)
        {
            const HRESULT hr = callDriver(framework, "IPnpCallback::OnQueryRemove",
                                          [&] { return pnp->OnQueryRemove(mDevice.get()); });
            if (FAILED(hr))
                findings.push_back("OnQueryRemove vetoed the removal (" + umdf::hresultText(hr) +
                                   "); the host removes the device all the same");
        }

        // Cancel what is pending and give the driver time to complete it and
        // to return from its handlers, one time-out for both.
        std::vector<std::shared_ptr<IoControl::State>> pending;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            pending = mPending;
        }
        for (const auto& state : pending)
            IoControl(state).cancel();
        const auto deadline = std::chrono::steady_clock::now() + mOptions.completionTimeout;
        for (const auto& state : pending)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (IoControl(state).wait(std::max(left, std::chrono::milliseconds(0))))
                continue;
            ComPtr<umdf::FrameworkIoRequest> request;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                request = state->request;
            }
            if (request && request->completeByFramework(STATUS_CANCELLED))
                findings.push_back(request->name() +
                                   " was cancelled at shut-down but never completed by the "
                                   "driver; the host completed it with STATUS_CANCELLED");
        }
        handlersReturned = joinWorkers(deadline, findings);

        if (pnp && mInD0)
        {
            const HRESULT hr = callDriver(framework, "IPnpCallback::OnD0Exit", [&] {
                return pnp->OnD0Exit(mDevice.get(), WdfPowerDeviceD3Final);
            });
            if (FAILED(hr))
                findings.push_back("OnD0Exit failed (" + umdf::hresultText(hr) + ")");
        }
        const auto hardware = callbacks.as<IPnpCallbackHardware>();
        if (hardware && mHardwarePrepared)
        {
            const HRESULT hr = callDriver(framework, "IPnpCallbackHardware::OnReleaseHardware",
                                          [&] { return hardware->OnReleaseHardware(mDevice.get()); });
            if (FAILED(hr))
                findings.push_back("OnReleaseHardware failed (" + umdf::hresultText(hr) + ")");
        }
    }
    mQueue.reset();
    mDevice.reset();
    if (mDriver)
        mDriver->deleteDevices();
    if (mEntry && mInitialized)
        callDriver(framework, "IDriverEntry::OnDeinitialize", [&] {
            mEntry->OnDeinitialize(mDriver.get());
            return S_OK;
        });
    if (mEntry)
    {
        const ULONG left = mEntry.detach()->Release();
        if (left != 0)
            findings.push_back("the driver object still has " + std::to_string(left) +
                               " reference(s) after the host released its own");
    }
    mDriver.reset();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPending.clear();
    }

    const auto live = framework.liveObjects();
    for (const auto& object : live)
        findings.push_back(object.name + " still has " + std::to_string(object.references) +
                           " reference(s) after shut-down");
    if (mLibrary && (!live.empty() || !handlersReturned))
    {
        // Those objects and threads may still run the library's code.
        mLibrary->keepLoaded();
        findings.push_back(std::string("the driver library stays loaded because ") +
                           (handlersReturned ? "framework objects are left"
                                             : "a handler of the driver still runs"));
    }
    mLibrary.reset();
    mInitialized = mHardwarePrepared = mInD0 = false;
    mStarted = false;

    problems = framework.errors();
    problems.insert(problems.end(), findings.begin(), findings.end());
}

void DriverHost::dispatchOnWorker(const ComPtr<umdf::FrameworkIoRequest>& request)
{
    for (const Worker& worker : mWorkers)
    {
        std::lock_guard<std::mutex> lock(worker.state->mutex);
        if (!worker.state->returned || worker.state->quit)
            continue;
        worker.state->job = request;
        worker.state->returned = false;
        worker.state->requestName = request->name();
        worker.state->changed.notify_all();
        return;
    }
    mWorkers.reserve(mWorkers.size() + 1); // a thread once started must reach the list
    auto state = std::make_shared<Worker::State>();
    state->job = request;
    state->requestName = request->name();
    std::thread thread([queue = mQueue, state]() mutable {
        std::unique_lock<std::mutex> lock(state->mutex);
        for (;;)
        {
            state->changed.wait(lock, [&] { return state->job || state->quit; });
            if (!state->job)
                break;
            ComPtr<umdf::FrameworkIoRequest> request = std::move(state->job);
            lock.unlock();
            queue->dispatch(*request);
            request.reset();
            lock.lock();
            state->returned = true;
            state->changed.notify_all();
        }
        lock.unlock();
        queue.reset();
    });
    mWorkers.push_back({std::move(thread), std::move(state)});
}

bool DriverHost::joinWorkers(std::chrono::steady_clock::time_point deadline,
                             std::vector<std::string>& findings)
{
    std::vector<Worker> workers;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        workers.swap(mWorkers);
    }
    bool allReturned = true;
    for (auto& worker : workers)
    {
        bool returned = false;
        std::string requestName;
        {
            std::unique_lock<std::mutex> lock(worker.state->mutex);
            returned = worker.state->changed.wait_until(lock, deadline,
                                                        [&] { return worker.state->returned; });
            worker.state->quit = true;
            requestName = worker.state->requestName;
        }
        worker.state->changed.notify_all();
        if (returned)
        {
            worker.thread.join();
            continue;
        }
        // The thread holds the request, the queue and, through the queue's
        // dispatch, the driver's queue object; they stay alive with it, and
        // the library stays loaded. It ends when the handler returns.
        worker.thread.detach();
        allReturned = false;
        findings.push_back("OnDeviceIoControl of " + requestName +
                           " has not returned at shut-down; its thread is left running");
    }
    return allReturned;
}

bool DriverHost::isRunning() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mAccepting;
}

std::vector<umdf::DeviceInterface> DriverHost::deviceInterfaces() const
{
    return mDevice ? mDevice->deviceInterfaces() : std::vector<umdf::DeviceInterface>{};
}

bool DriverHost::powerPolicyOwner() const
{
    return mDevice && mDevice->powerPolicyOwner();
}

std::vector<std::string> DriverHost::errors() const
{
    return mFramework ? mFramework->errors() : std::vector<std::string>{};
}

std::vector<umdf::LiveObject> DriverHost::liveObjects() const
{
    return mFramework ? mFramework->liveObjects() : std::vector<umdf::LiveObject>{};
}

} // namespace platform::host
