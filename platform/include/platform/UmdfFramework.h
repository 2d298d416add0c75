#pragma once

// The framework behind the interfaces of platform/Umdf.h, driven by the
// driver host: it makes the framework objects, calls the driver's callbacks
// when the host asks, keeps every framework object in a table so that the
// host can check at shut-down that all of them are gone, and collects the
// driver errors that it notices (a request completed twice, a write past a
// buffer, ...).

#include <platform/ComObject.h>
#include <platform/Umdf.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::umdf {

class Framework;
class FrameworkDevice;
class FrameworkIoQueue;

/// One live framework object as the object table sees it.
struct LiveObject
{
    std::string kind; // the interface name, "IWDFIoRequest"
    std::string name; // "IWDFIoRequest 3 (I/O control 0x310028)"
    ULONG references;
};

/// Base of every framework object: it is in its framework's table from the
/// moment it is fully built (Framework::make enters it) until its last
/// reference goes, before it starts to come apart, so that the table only
/// ever describes whole objects.
class TrackedObject
{
public:
    TrackedObject(const TrackedObject&) = delete;
    TrackedObject& operator=(const TrackedObject&) = delete;

    virtual LiveObject describe() const = 0;

protected:
    explicit TrackedObject(std::shared_ptr<Framework> framework);
    virtual ~TrackedObject();
    /// Leaves the table (nothing happens when it is not in it).
    void untrack();

    Framework& framework() const { return *mFramework; }

private:
    std::shared_ptr<Framework> mFramework;
};

template <class... Interfaces>
class FrameworkObject : public ComObject<Interfaces...>, public TrackedObject
{
protected:
    explicit FrameworkObject(std::shared_ptr<Framework> framework)
        : TrackedObject(std::move(framework))
    {
    }
    void finalRelease() override { untrack(); }
};

/// The framework of one host. Thread-safe. Objects hold it through shared
/// pointers, so a framework lives as long as any of its objects. Framework
/// objects are made only by make(), which enters them in the table.
class Framework : public std::enable_shared_from_this<Framework>
{
public:
    static std::shared_ptr<Framework> create();
    Framework(const Framework&) = delete;
    Framework& operator=(const Framework&) = delete;

    /// A new framework object of this framework, built with the given
    /// arguments after the framework itself, and entered in the object table
    /// only once its constructor has finished.
    template <class T, class... Args>
    ComPtr<T> make(Args&&... args)
    {
        auto object = ComPtr<T>::adopt(new T(shared_from_this(), std::forward<Args>(args)...));
        track(object.get());
        return object;
    }

    /// Records a driver error.
    void reportError(const std::string& text);
    std::vector<std::string> errors() const;

    /// The framework objects that still exist, in the order they were made.
    std::vector<LiveObject> liveObjects() const;

    ULONG nextRequestId();

private:
    friend class TrackedObject;
    Framework() = default;
    void track(TrackedObject* object);
    void untrack(TrackedObject* object);

    mutable std::mutex mMutex;
    std::vector<std::string> mErrors;
    std::vector<TrackedObject*> mObjects;
    ULONG mNextRequestId = 1;
};

/// "0x80070057": a result or status for messages.
std::string hresultText(HRESULT hr);

/// The device-initialisation object handed to IDriverEntry::OnDeviceAdd.
class FrameworkDeviceInitialize final : public FrameworkObject<IWDFDeviceInitialize>
{
public:
    void SetPowerPolicyOwnership(BOOL powerPolicyOwner) override;

    bool powerPolicyOwner() const;
    /// Marks the object used by CreateDevice; false when it already was.
    bool claim();
    LiveObject describe() const override;

private:
    friend class Framework;
    explicit FrameworkDeviceInitialize(std::shared_ptr<Framework> framework);

    mutable std::mutex mMutex;
    bool mPowerPolicyOwner = false;
    bool mClaimed = false;
};

/// The driver's framework object. It keeps the devices that the driver
/// creates until the host deletes them.
class FrameworkDriver final : public FrameworkObject<IWDFDriver>
{
public:
    HRESULT CreateDevice(IWDFDeviceInitialize* deviceInit, IUnknown* callbacks,
                         IWDFDevice** device) override;

    std::vector<ComPtr<FrameworkDevice>> devices() const;
    /// Deletes every device (see FrameworkDevice::deleteObject) and drops
    /// the driver's references to them.
    void deleteDevices();
    LiveObject describe() const override;

private:
    friend class Framework;
    explicit FrameworkDriver(std::shared_ptr<Framework> framework);

    mutable std::mutex mMutex;
    std::vector<ComPtr<FrameworkDevice>> mDevices;
};

struct DeviceInterface
{
    GUID interfaceClass;
    std::u16string referenceString;
};

/// A device. It holds the driver's callback object and its default queue
/// until deleteObject, which breaks the reference cycles that a driver's
/// objects form with it (the callback object usually holds the device).
class FrameworkDevice final : public FrameworkObject<IWDFDevice>
{
public:
    HRESULT CreateDeviceInterface(REFGUID interfaceClass, LPCWSTR referenceString) override;
    HRESULT CreateIoQueue(IUnknown* callbacks, BOOL defaultQueue,
                          WDF_IO_QUEUE_DISPATCH_TYPE dispatchType, BOOL powerManaged,
                          BOOL allowZeroLengthRequests, IWDFIoQueue** queue) override;

    /// Null after deleteObject.
    ComPtr<IUnknown> callbacks() const;
    ComPtr<FrameworkIoQueue> defaultQueue() const;
    std::vector<DeviceInterface> deviceInterfaces() const;
    bool powerPolicyOwner() const { return mPowerPolicyOwner; }
    /// Drops the queue (and the queue's callback object) and the callback object.
    void deleteObject();
    LiveObject describe() const override;

private:
    friend class Framework;
    FrameworkDevice(std::shared_ptr<Framework> framework, ComPtr<IUnknown> callbacks,
                    bool powerPolicyOwner);

    const bool mPowerPolicyOwner;
    mutable std::mutex mMutex;
    ComPtr<IUnknown> mCallbacks;
    ComPtr<FrameworkIoQueue> mQueue;
    std::vector<DeviceInterface> mInterfaces;
};

class FrameworkIoRequest;

/// The default queue: dispatch calls the driver's I/O control callback on
/// the calling thread and lets any number of calls run at once.
class FrameworkIoQueue final : public FrameworkObject<IWDFIoQueue>
{
public:
    void GetDevice(IWDFDevice** device) override;

    /// Hands the request to the driver; returns when the callback returns
    /// (the request may still be pending then). The framework completes a
    /// request that was cancelled before it got here with STATUS_CANCELLED,
    /// and one for a deleted queue with HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    /// neither reaches the driver. An exception that escapes the callback is
    /// reported, and the request completed with E_UNEXPECTED if it is not.
    void dispatch(FrameworkIoRequest& request);
    /// Drops the callback object and the device; dispatch calls running now
    /// keep their own references.
    void deleteObject();
    bool powerManaged() const { return mPowerManaged; }
    bool allowZeroLengthRequests() const { return mAllowZeroLengthRequests; }
    LiveObject describe() const override;

private:
    friend class Framework;
    FrameworkIoQueue(std::shared_ptr<Framework> framework, FrameworkDevice* device,
                     ComPtr<IQueueCallbackDeviceIoControl> callback, bool powerManaged,
                     bool allowZeroLengthRequests);

    const bool mPowerManaged;
    const bool mAllowZeroLengthRequests;
    mutable std::mutex mMutex;
    ComPtr<FrameworkDevice> mDevice;
    ComPtr<IQueueCallbackDeviceIoControl> mCallback;
};

/// How a request ended.
struct RequestResult
{
    HRESULT status = S_OK;
    SIZE_T information = 0;
    /// The first information bytes of the output buffer (at most its size).
    std::vector<BYTE> output;
};

/// The bytes of a request; shared with its memory objects so that a driver
/// holding a memory object never holds freed bytes.
struct RequestBuffers
{
    std::vector<BYTE> input;
    std::vector<BYTE> output;
    std::mutex mutex;       // held by CopyFromBuffer and by completion
    bool completed = false; // under mutex
};

/// One of a request's two buffers.
class FrameworkMemory final : public FrameworkObject<IWDFMemory>
{
public:
    void* GetDataBuffer(SIZE_T* bufferSize) override;
    HRESULT CopyFromBuffer(SIZE_T destinationOffset, const void* source, SIZE_T count) override;
    LiveObject describe() const override;

private:
    friend class Framework;
    FrameworkMemory(std::shared_ptr<Framework> framework, std::shared_ptr<RequestBuffers> buffers,
                    bool output, std::string owner);

    std::shared_ptr<RequestBuffers> mBuffers;
    const bool mOutput;
    const std::string mOwner;
};

/// An I/O control request. Completed exactly once: the first completion
/// publishes the result; every later one is reported as a driver error and
/// ignored. Thread-safe. Made by the host through Framework::make with
/// (control code, input, output size[, onCompleted]); onCompleted runs once,
/// on the completing thread, after the result is published and outside the
/// request's lock.
class FrameworkIoRequest final : public FrameworkObject<IWDFIoRequest>
{
public:
    void GetInputMemory(IWDFMemory** memory) override;
    void GetOutputMemory(IWDFMemory** memory) override;
    void Complete(HRESULT status) override;
    void CompleteWithInformation(HRESULT status, SIZE_T information) override;
    HRESULT MarkCancelable(IRequestCallbackCancel* cancelCallback) override;
    /// See IWDFIoRequest; an unmark of a request that is not marked is
    /// reported as a driver error.
    HRESULT UnmarkCancelable() override;

    ULONG id() const { return mId; }
    ULONG controlCode() const { return mControlCode; }
    SIZE_T inputSize() const;
    SIZE_T outputSize() const;

    /// Cancels the request: a request marked cancelable is unmarked and its
    /// OnCancel called on this thread; any other request keeps running, and
    /// a later MarkCancelable refuses it. An exception that escapes OnCancel
    /// is reported, and the request completed with E_UNEXPECTED if it is
    /// not; nothing escapes. False when the request was completed or
    /// cancelled before.
    bool cancel();
    /// Completes the request on the driver's behalf (for a request the
    /// driver left behind); a later completion by the driver is reported.
    /// False when it was completed already.
    bool completeByFramework(HRESULT status);
    bool isCompleted() const;
    bool isCancelled() const;
    /// Waits at most timeout; nullopt when the request is still pending.
    std::optional<RequestResult> waitForCompletion(std::chrono::milliseconds timeout) const;
    std::string name() const;
    LiveObject describe() const override;

private:
    friend class Framework;
    FrameworkIoRequest(std::shared_ptr<Framework> framework, ULONG controlCode,
                       std::vector<BYTE> input, SIZE_T outputSize,
                       std::function<void(FrameworkIoRequest&)> onCompleted = {});

    bool complete(HRESULT status, SIZE_T information, bool byFramework);

    const ULONG mId;
    const ULONG mControlCode;
    const std::shared_ptr<RequestBuffers> mBuffers;
    ComPtr<FrameworkMemory> mInputMemory;  // null without input
    ComPtr<FrameworkMemory> mOutputMemory; // null without output
    const std::function<void(FrameworkIoRequest&)> mOnCompleted;

    mutable std::mutex mMutex;
    mutable std::condition_variable mCompletedCondition;
    bool mCancelled = false;      // cancel() has come
    bool mCancelTaken = false;    // ... and took the request from its cancel callback
    bool mCompletedByFramework = false;
    ComPtr<IRequestCallbackCancel> mCancelCallback; // set while marked cancelable
    std::optional<RequestResult> mResult;
};

} // namespace platform::umdf
