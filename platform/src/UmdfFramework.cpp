#include <platform/UmdfFramework.h>

#include <platform/NtStatus.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

namespace platform::umdf {

namespace {

std::string codeText(ULONG code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(code));
    return text;
}

/// Drops the framework's last reference on a driver object. Once a device
/// is deleted nothing else may hold its callback objects; the count that
/// Release returns tells when the driver keeps one.
template <class I>
void reportLeftReferences(Framework& framework, const std::string& what, ComPtr<I>& object)
{
    if (!object)
        return;
    const ULONG left = object.detach()->Release();
    if (left != 0)
        framework.reportError(what + " still has " + std::to_string(left) +
                              " reference(s) after the framework released its own");
}

/// Calls a driver callback. An exception must not cross into the framework;
/// one that does is reported. False when one did.
template <class Call>
bool callDriver(Framework& framework, const std::string& what, Call call)
{
    try
    {
        call();
        return true;
    }
    catch (const std::exception& e)
    {
        framework.reportError(what + " let an exception escape: " + e.what());
    }
    catch (...)
    {
        framework.reportError(what + " let an exception escape");
    }
    return false;
}

} // namespace

std::string hresultText(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// ---- Framework and its object table ----

std::shared_ptr<Framework> Framework::create()
{
    return std::shared_ptr<Framework>(new Framework());
}

void Framework::reportError(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mErrors.push_back(text);
}

std::vector<std::string> Framework::errors() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mErrors;
}

std::vector<LiveObject> Framework::liveObjects() const
{
    // An object leaves the table, under this lock, before its destruction
    // begins: every object described here is still whole.
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<LiveObject> result;
    result.reserve(mObjects.size());
    for (const TrackedObject* object : mObjects)
        result.push_back(object->describe());
    return result;
}

ULONG Framework::nextRequestId()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mNextRequestId++;
}

void Framework::track(TrackedObject* object)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mObjects.push_back(object);
}

void Framework::untrack(TrackedObject* object)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mObjects.erase(std::remove(mObjects.begin(), mObjects.end(), object), mObjects.end());
}

TrackedObject::TrackedObject(std::shared_ptr<Framework> framework)
    : mFramework(std::move(framework))
{
    // Not in the table yet: Framework::make enters the object once it is
    // whole, so that a listing never describes one half built.
}

TrackedObject::~TrackedObject()
{
    untrack();
}

void TrackedObject::untrack()
{
    mFramework->untrack(this);
}

// ---- Device initialisation ----

FrameworkDeviceInitialize::FrameworkDeviceInitialize(std::shared_ptr<Framework> framework)
    : FrameworkObject(std::move(framework))
{
}

void FrameworkDeviceInitialize::SetPowerPolicyOwnership(BOOL powerPolicyOwner)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mPowerPolicyOwner = powerPolicyOwner != FALSE;
}

bool FrameworkDeviceInitialize::powerPolicyOwner() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mPowerPolicyOwner;
}

bool FrameworkDeviceInitialize::claim()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return !std::exchange(mClaimed, true);
}

LiveObject FrameworkDeviceInitialize::describe() const
{
    return {"IWDFDeviceInitialize", "IWDFDeviceInitialize", referenceCount()};
}

// ---- Driver ----

FrameworkDriver::FrameworkDriver(std::shared_ptr<Framework> framework)
    : FrameworkObject(std::move(framework))
{
}

HRESULT FrameworkDriver::CreateDevice(IWDFDeviceInitialize* deviceInit, IUnknown* callbacks,
                                      IWDFDevice** device)
{
    if (device == nullptr)
        return E_POINTER;
    *device = nullptr;
    if (deviceInit == nullptr || callbacks == nullptr)
        return E_INVALIDARG;
    // Only our own initialisation objects are accepted; the host made it.
    auto* init = dynamic_cast<FrameworkDeviceInitialize*>(deviceInit);
    if (init == nullptr)
        return E_INVALIDARG;
    if (!init->claim())
    {
        framework().reportError("IWDFDriver::CreateDevice: the device-initialisation object "
                                "has made a device already");
        return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    }
    ComPtr<IUnknown> identity;
    if (FAILED(callbacks->QueryInterface(IID_IUnknown, identity.putVoid())) || !identity)
        return E_NOINTERFACE;
    auto created = framework().make<FrameworkDevice>(std::move(identity), init->powerPolicyOwner());
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDevices.push_back(created);
    }
    *device = created.detach();
    return S_OK;
}

std::vector<ComPtr<FrameworkDevice>> FrameworkDriver::devices() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDevices;
}

void FrameworkDriver::deleteDevices()
{
    std::vector<ComPtr<FrameworkDevice>> devices;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        devices.swap(mDevices);
    }
    // Outside the lock: the releases run the driver's destructors.
    for (auto& device : devices)
        device->deleteObject();
}

LiveObject FrameworkDriver::describe() const
{
    return {"IWDFDriver", "IWDFDriver", referenceCount()};
}

// ---- Device ----

FrameworkDevice::FrameworkDevice(std::shared_ptr<Framework> framework, ComPtr<IUnknown> callbacks,
                                 bool powerPolicyOwner)
    : FrameworkObject(std::move(framework)),
      mPowerPolicyOwner(powerPolicyOwner),
      mCallbacks(std::move(callbacks))
{
}

HRESULT FrameworkDevice::CreateDeviceInterface(REFGUID interfaceClass, LPCWSTR referenceString)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mInterfaces.push_back({interfaceClass, referenceString != nullptr ? referenceString : u""});
    return S_OK;
}

HRESULT FrameworkDevice::CreateIoQueue(IUnknown* callbacks, BOOL defaultQueue,
                                       WDF_IO_QUEUE_DISPATCH_TYPE dispatchType, BOOL powerManaged,
                                       BOOL allowZeroLengthRequests, IWDFIoQueue** queue)
{
    if (queue == nullptr)
        return E_POINTER;
    *queue = nullptr;
    if (callbacks == nullptr)
        return E_INVALIDARG;
    if (defaultQueue == FALSE || dispatchType != WdfIoQueueDispatchParallel)
        return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    ComPtr<IQueueCallbackDeviceIoControl> callback;
    if (FAILED(callbacks->QueryInterface(IID_IQueueCallbackDeviceIoControl, callback.putVoid())) ||
        !callback)
        return E_NOINTERFACE;

    std::lock_guard<std::mutex> lock(mMutex);
    if (mQueue)
        return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    mQueue = framework().make<FrameworkIoQueue>(this, std::move(callback), powerManaged != FALSE,
                                                allowZeroLengthRequests != FALSE);
    *queue = ComPtr<FrameworkIoQueue>(mQueue).detach();
    return S_OK;
}

ComPtr<IUnknown> FrameworkDevice::callbacks() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCallbacks;
}

ComPtr<FrameworkIoQueue> FrameworkDevice::defaultQueue() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mQueue;
}

std::vector<DeviceInterface> FrameworkDevice::deviceInterfaces() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mInterfaces;
}

void FrameworkDevice::deleteObject()
{
    ComPtr<FrameworkIoQueue> queue;
    ComPtr<IUnknown> callbacks;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        queue = std::move(mQueue);
        callbacks = std::move(mCallbacks);
    }
    // The queue's callback object goes first: it usually holds the device's
    // callback object.
    if (queue)
        queue->deleteObject();
    reportLeftReferences(framework(), "the device's callback object", callbacks);
}

LiveObject FrameworkDevice::describe() const
{
    return {"IWDFDevice", "IWDFDevice", referenceCount()};
}

// ---- Queue ----

FrameworkIoQueue::FrameworkIoQueue(std::shared_ptr<Framework> framework, FrameworkDevice* device,
                                   ComPtr<IQueueCallbackDeviceIoControl> callback,
                                   bool powerManaged, bool allowZeroLengthRequests)
    : FrameworkObject(std::move(framework)),
      mPowerManaged(powerManaged),
      mAllowZeroLengthRequests(allowZeroLengthRequests),
      mDevice(device),
      mCallback(std::move(callback))
{
}

void FrameworkIoQueue::GetDevice(IWDFDevice** device)
{
    if (device == nullptr)
        return;
    std::lock_guard<std::mutex> lock(mMutex);
    *device = ComPtr<FrameworkDevice>(mDevice).detach();
}

void FrameworkIoQueue::dispatch(FrameworkIoRequest& request)
{
    ComPtr<IQueueCallbackDeviceIoControl> callback;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        callback = mCallback;
    }
    if (!callback)
    {
        request.completeByFramework(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
        return;
    }
    // A request cancelled before it reached the driver never reaches it.
    if (request.isCancelled())
    {
        request.completeByFramework(STATUS_CANCELLED);
        return;
    }
    // The driver's callback runs with references of our own on the queue
    // and the request, whatever it releases.
    ComPtr<FrameworkIoQueue> self(this);
    ComPtr<FrameworkIoRequest> requestGrip(&request);
    const bool returned = callDriver(framework(), "OnDeviceIoControl of " + request.name(), [&] {
        callback->OnDeviceIoControl(this, &request, request.controlCode(), request.inputSize(),
                                    request.outputSize());
    });
    if (!returned)
        request.completeByFramework(E_UNEXPECTED);
}

void FrameworkIoQueue::deleteObject()
{
    ComPtr<IQueueCallbackDeviceIoControl> callback;
    ComPtr<FrameworkDevice> device;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        callback = std::move(mCallback);
        device = std::move(mDevice);
    }
    reportLeftReferences(framework(), "the queue's callback object", callback);
}

LiveObject FrameworkIoQueue::describe() const
{
    return {"IWDFIoQueue", "IWDFIoQueue", referenceCount()};
}

// ---- Memory ----

FrameworkMemory::FrameworkMemory(std::shared_ptr<Framework> framework,
                                 std::shared_ptr<RequestBuffers> buffers, bool output,
                                 std::string owner)
    : FrameworkObject(std::move(framework)),
      mBuffers(std::move(buffers)),
      mOutput(output),
      mOwner(std::move(owner))
{
}

void* FrameworkMemory::GetDataBuffer(SIZE_T* bufferSize)
{
    std::vector<BYTE>& bytes = mOutput ? mBuffers->output : mBuffers->input;
    if (bufferSize != nullptr)
        *bufferSize = bytes.size();
    return bytes.data();
}

HRESULT FrameworkMemory::CopyFromBuffer(SIZE_T destinationOffset, const void* source, SIZE_T count)
{
    if (!mOutput)
    {
        framework().reportError("IWDFMemory::CopyFromBuffer: the input buffer of " + mOwner +
                                " is read-only");
        return E_ACCESSDENIED;
    }
    if (source == nullptr && count > 0)
        return E_POINTER;
    std::lock_guard<std::mutex> lock(mBuffers->mutex);
    std::vector<BYTE>& bytes = mBuffers->output;
    // Written so that offset + count cannot overflow.
    if (destinationOffset > bytes.size() || count > bytes.size() - destinationOffset)
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    if (mBuffers->completed)
    {
        framework().reportError("IWDFMemory::CopyFromBuffer: " + mOwner + " is completed already");
        return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    }
    if (count > 0)
        std::memcpy(bytes.data() + destinationOffset, source, count);
    return S_OK;
}

LiveObject FrameworkMemory::describe() const
{
    return {"IWDFMemory", std::string("IWDFMemory (") + (mOutput ? "output" : "input") + " of " +
                              mOwner + ")",
            referenceCount()};
}

// ---- Request ----

FrameworkIoRequest::FrameworkIoRequest(std::shared_ptr<Framework> framework, ULONG controlCode,
                                       std::vector<BYTE> input, SIZE_T outputSize,
                                       std::function<void(FrameworkIoRequest&)> onCompleted)
    : FrameworkObject(std::move(framework)),
      mId(this->framework().nextRequestId()),
      mControlCode(controlCode),
      mBuffers(std::make_shared<RequestBuffers>()),
      mOnCompleted(std::move(onCompleted))
{
    mBuffers->input = std::move(input);
    mBuffers->output.assign(outputSize, 0);
    if (!mBuffers->input.empty())
        mInputMemory = this->framework().make<FrameworkMemory>(mBuffers, false, name());
    if (!mBuffers->output.empty())
        mOutputMemory = this->framework().make<FrameworkMemory>(mBuffers, true, name());
}

void FrameworkIoRequest::GetInputMemory(IWDFMemory** memory)
{
    if (memory != nullptr)
        *memory = ComPtr<FrameworkMemory>(mInputMemory).detach();
}

void FrameworkIoRequest::GetOutputMemory(IWDFMemory** memory)
{
    if (memory != nullptr)
        *memory = ComPtr<FrameworkMemory>(mOutputMemory).detach();
}

void FrameworkIoRequest::Complete(HRESULT status)
{
    complete(status, 0, false);
}

void FrameworkIoRequest::CompleteWithInformation(HRESULT status, SIZE_T information)
{
    complete(status, information, false);
}

HRESULT FrameworkIoRequest::MarkCancelable(IRequestCallbackCancel* cancelCallback)
{
    if (cancelCallback == nullptr)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mResult)
    {
        framework().reportError("IWDFIoRequest::MarkCancelable: " + name() +
                                " is completed already");
        return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    }
    if (mCancelled)
        return HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);
    mCancelCallback = ComPtr<IRequestCallbackCancel>(cancelCallback);
    return S_OK;
}

HRESULT FrameworkIoRequest::UnmarkCancelable()
{
    // Released after the lock: the release may run the driver's code.
    ComPtr<IRequestCallbackCancel> callback;
    std::lock_guard<std::mutex> lock(mMutex);
    // A cancellation may have taken and completed the request while the
    // driver was taking it from its own list: that is the race the answer
    // settles, not a fault.
    if (mCancelTaken)
        return HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);
    if (mResult)
    {
        framework().reportError("IWDFIoRequest::UnmarkCancelable: " + name() +
                                " is completed already");
        return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    }
    if (!mCancelCallback)
    {
        // No OnCancel will come for it, so answering "aborted" would leave
        // it pending for good: the driver keeps it and completes it.
        framework().reportError("IWDFIoRequest::UnmarkCancelable: " + name() +
                                " is not marked cancelable" +
                                (mCancelled ? " (it was cancelled while not marked)" : ""));
        return S_OK;
    }
    callback = std::move(mCancelCallback);
    return S_OK;
}

bool FrameworkIoRequest::cancel()
{
    ComPtr<IRequestCallbackCancel> callback;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mResult || mCancelled)
            return false;
        mCancelled = true;
        callback = std::move(mCancelCallback);
        mCancelTaken = static_cast<bool>(callback);
    }
    if (!callback)
        return true;
    ComPtr<FrameworkIoRequest> grip(this);
    if (!callDriver(framework(), "OnCancel of " + name(), [&] { callback->OnCancel(this); }))
    {
        // The cancellation took the request from the driver, so nobody else
        // completes it; if OnCancel did before it threw, this changes nothing.
        completeByFramework(E_UNEXPECTED);
    }
    return true;
}

bool FrameworkIoRequest::completeByFramework(HRESULT status)
{
    return complete(status, 0, true);
}

bool FrameworkIoRequest::complete(HRESULT status, SIZE_T information, bool byFramework)
{
    // The completing caller may drop its last reference in onCompleted.
    ComPtr<FrameworkIoRequest> grip(this);
    ComPtr<IRequestCallbackCancel> callback;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mResult)
        {
            if (!byFramework)
                framework().reportError(
                    name() + " completed a second time (status " + hresultText(status) +
                    "); the first completion (status " + hresultText(mResult->status) +
                    (mCompletedByFramework ? ", by the framework" : "") + ") stands");
            return false;
        }
        if (mCancelCallback && !byFramework)
            framework().reportError(name() +
                                    " completed while still marked cancelable; UnmarkCancelable "
                                    "must succeed first");
        callback = std::move(mCancelCallback);

        RequestResult result;
        result.status = status;
        result.information = information;
        {
            std::lock_guard<std::mutex> bufferLock(mBuffers->mutex);
            mBuffers->completed = true;
            const std::vector<BYTE>& output = mBuffers->output;
            if (information > output.size() && !byFramework)
                framework().reportError(name() + " completed with " + std::to_string(information) +
                                        " bytes of information, but its output buffer has " +
                                        std::to_string(output.size()));
            const SIZE_T shown = std::min<SIZE_T>(information, output.size());
            result.output.assign(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(shown));
        }
        mResult = std::move(result);
        mCompletedByFramework = byFramework;
    }
    mCompletedCondition.notify_all();
    if (mOnCompleted)
        mOnCompleted(*this);
    return true;
}

SIZE_T FrameworkIoRequest::inputSize() const
{
    return mBuffers->input.size();
}

SIZE_T FrameworkIoRequest::outputSize() const
{
    return mBuffers->output.size();
}

bool FrameworkIoRequest::isCompleted() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mResult.has_value();
}

bool FrameworkIoRequest::isCancelled() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCancelled;
}

std::optional<RequestResult> FrameworkIoRequest::waitForCompletion(
    std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    mCompletedCondition.wait_for(lock, timeout, [this] { return mResult.has_value(); });
    return mResult;
}

std::string FrameworkIoRequest::name() const
{
    return "IWDFIoRequest " + std::to_string(mId) + " (I/O control " + codeText(mControlCode) + ")";
}

LiveObject FrameworkIoRequest::describe() const
{
    return {"IWDFIoRequest", name(), referenceCount()};
}

} // namespace platform::umdf
