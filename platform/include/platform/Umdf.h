#pragma once

// The user-mode driver framework, version 1.9, as a driver library sees it:
// the callback interfaces that the driver implements and the framework calls,
// and the framework's object interfaces that the driver calls. The framework
// itself is platform/UmdfFramework.h; the driver host loads the library.
//
// Interface ids are this platform layer's own numbers; the driver and the
// framework both take them from here.

#include <platform/Com.h>

// The framework version that a driver library was built for, exported by the
// library as Microsoft_WDF_UMDF_Version:
//   0..3   major version, 32-bit
//   4..7   minor version, 32-bit
//   8..15  pointer-sized field, zero
struct UMDF_VERSION_DATA
{
    UINT MajorNumber;
    UINT MinorNumber;
    void* Reserved;
};

// The version this framework implements. A library built for the same major
// version and this or an earlier minor version can be loaded.
constexpr UINT UMDF_VERSION_MAJOR = 1;
constexpr UINT UMDF_VERSION_MINOR = 9;

extern "C" __attribute__((visibility("default")))
const UMDF_VERSION_DATA Microsoft_WDF_UMDF_Version;

enum WDF_POWER_DEVICE_STATE
{
    WdfPowerDeviceInvalid = 0,
    WdfPowerDeviceD0,
    WdfPowerDeviceD1,
    WdfPowerDeviceD2,
    WdfPowerDeviceD3,
    WdfPowerDeviceD3Final,
    WdfPowerDevicePrepareForHibernation,
    WdfPowerDeviceMaximum,
};

enum WDF_IO_QUEUE_DISPATCH_TYPE
{
    WdfIoQueueDispatchInvalid = 0,
    WdfIoQueueDispatchSequential,
    WdfIoQueueDispatchParallel,
    WdfIoQueueDispatchManual,
    WdfIoQueueDispatchMax,
};

struct IWDFDriver;
struct IWDFDeviceInitialize;
struct IWDFDevice;
struct IWDFIoQueue;
struct IWDFIoRequest;
struct IWDFMemory;

constexpr IID IID_IDriverEntry = {0x68969740, 0xB564, 0x44E1, {0xA7, 0x75, 0xDD, 0x7C, 0x02, 0x32, 0xB7, 0xBA}};
constexpr IID IID_IPnpCallbackHardware = {0xBE243FC3, 0x7C19, 0x446A, {0x85, 0x6B, 0x52, 0xF9, 0x1E, 0x99, 0x87, 0xE4}};
constexpr IID IID_IPnpCallback = {0xBEF70283, 0x3929, 0x4EFE, {0xA2, 0x1A, 0x88, 0x49, 0xD4, 0x5C, 0x32, 0x30}};
constexpr IID IID_IRequestCallbackCancel = {0x5B01B21A, 0x3075, 0x44D1, {0x9E, 0x69, 0xF4, 0xEB, 0x00, 0xD7, 0xBD, 0x51}};
constexpr IID IID_IQueueCallbackDeviceIoControl = {0xC3544AB8, 0xC5A5, 0x45C2, {0xA7, 0x9A, 0x41, 0xC1, 0x49, 0xAC, 0x49, 0xB1}};
constexpr IID IID_IWDFDriver = {0x6A633FC7, 0x8369, 0x4C05, {0xA2, 0xE5, 0xD7, 0x80, 0xD4, 0x51, 0x69, 0xC2}};
constexpr IID IID_IWDFDeviceInitialize = {0xEC45DEFD, 0xD8F9, 0x4D33, {0x94, 0xBB, 0x0D, 0x9C, 0x19, 0x06, 0x0E, 0x32}};
constexpr IID IID_IWDFDevice = {0xC20932F5, 0x92F7, 0x4D6B, {0x87, 0xCB, 0xB7, 0x5B, 0x34, 0x9A, 0xFB, 0x15}};
constexpr IID IID_IWDFIoQueue = {0x5D68720F, 0x84CA, 0x4692, {0x9A, 0x28, 0xEF, 0xCA, 0xAB, 0xB3, 0x28, 0x77}};
constexpr IID IID_IWDFIoRequest = {0x83E6A0E9, 0x0E9F, 0x415F, {0x9B, 0x9A, 0x7A, 0x66, 0x47, 0x92, 0x20, 0x89}};
constexpr IID IID_IWDFMemory = {0xB0CD89EC, 0xA9A9, 0x4933, {0x9B, 0xB1, 0x0B, 0x2C, 0x98, 0x6E, 0x19, 0xB1}};

// ---- Implemented by the driver, called by the framework ----

/// The driver object, created through the library's class factory.
struct IDriverEntry : public IUnknown
{
    static constexpr const IID& iid() { return IID_IDriverEntry; }

    virtual HRESULT OnInitialize(IWDFDriver* driver) = 0;
    /// Creates the device through IWDFDriver::CreateDevice.
    virtual HRESULT OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* deviceInit) = 0;
    virtual void OnDeinitialize(IWDFDriver* driver) = 0;

protected:
    ~IDriverEntry() = default;
};

/// Optional on a device's callback object.
struct IPnpCallbackHardware : public IUnknown
{
    static constexpr const IID& iid() { return IID_IPnpCallbackHardware; }

    virtual HRESULT OnPrepareHardware(IWDFDevice* device) = 0;
    virtual HRESULT OnReleaseHardware(IWDFDevice* device) = 0;

protected:
    ~IPnpCallbackHardware() = default;
};

/// Optional on a device's callback object. A failing OnQueryRemove or
/// OnQueryStop vetoes the removal or stop.
struct IPnpCallback : public IUnknown
{
    static constexpr const IID& iid() { return IID_IPnpCallback; }

    virtual HRESULT OnD0Entry(IWDFDevice* device, WDF_POWER_DEVICE_STATE previousState) = 0;
    virtual HRESULT OnD0Exit(IWDFDevice* device, WDF_POWER_DEVICE_STATE newState) = 0;
    virtual void OnSurpriseRemoval(IWDFDevice* device) = 0;
    virtual HRESULT OnQueryRemove(IWDFDevice* device) = 0;
    virtual HRESULT OnQueryStop(IWDFDevice* device) = 0;

protected:
    ~IPnpCallback() = default;
};

/// Called when a request that the driver marked cancelable is cancelled. The
/// framework has unmarked it already; the callback must complete it.
struct IRequestCallbackCancel : public IUnknown
{
    static constexpr const IID& iid() { return IID_IRequestCallbackCancel; }

    virtual void OnCancel(IWDFIoRequest* request) = 0;

protected:
    ~IRequestCallbackCancel() = default;
};

/// The I/O control callback of a queue's callback object.
struct IQueueCallbackDeviceIoControl : public IUnknown
{
    static constexpr const IID& iid() { return IID_IQueueCallbackDeviceIoControl; }

    virtual void OnDeviceIoControl(IWDFIoQueue* queue, IWDFIoRequest* request, ULONG controlCode,
                                   SIZE_T inputBufferSizeInBytes,
                                   SIZE_T outputBufferSizeInBytes) = 0;

protected:
    ~IQueueCallbackDeviceIoControl() = default;
};

// ---- Implemented by the framework, called by the driver ----

struct IWDFDriver : public IUnknown
{
    static constexpr const IID& iid() { return IID_IWDFDriver; }

    /// Creates the device for a device-initialisation object (one device per
    /// object). The device keeps callbacks (the object that implements the
    /// device's callback interfaces) alive until it is deleted. *device gets
    /// a reference of the caller's own.
    virtual HRESULT CreateDevice(IWDFDeviceInitialize* deviceInit, IUnknown* callbacks,
                                 IWDFDevice** device) = 0;

protected:
    ~IWDFDriver() = default;
};

/// The settings of a device before it is created.
struct IWDFDeviceInitialize : public IUnknown
{
    static constexpr const IID& iid() { return IID_IWDFDeviceInitialize; }

    /// TRUE: the driver owns the device's power policy.
    virtual void SetPowerPolicyOwnership(BOOL powerPolicyOwner) = 0;

protected:
    ~IWDFDeviceInitialize() = default;
};

struct IWDFDevice : public IUnknown
{
    static constexpr const IID& iid() { return IID_IWDFDevice; }

    /// Registers a device interface of the given class; referenceString may
    /// be null.
    virtual HRESULT CreateDeviceInterface(REFGUID interfaceClass, LPCWSTR referenceString) = 0;
    /// Creates the device's queue. This framework offers the default queue
    /// with parallel dispatch: every I/O control request goes to
    /// callbacks' IQueueCallbackDeviceIoControl, several at once; other
    /// queue kinds give HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED). *queue gets
    /// a reference of the caller's own.
    virtual HRESULT CreateIoQueue(IUnknown* callbacks, BOOL defaultQueue,
                                  WDF_IO_QUEUE_DISPATCH_TYPE dispatchType, BOOL powerManaged,
                                  BOOL allowZeroLengthRequests, IWDFIoQueue** queue) = 0;

protected:
    ~IWDFDevice() = default;
};

struct IWDFIoQueue : public IUnknown
{
    static constexpr const IID& iid() { return IID_IWDFIoQueue; }

    /// *device gets a reference of the caller's own.
    virtual void GetDevice(IWDFDevice** device) = 0;

protected:
    ~IWDFIoQueue() = default;
};

/// One I/O request. It is completed exactly once, by Complete or
/// CompleteWithInformation; the framework reports every further completion
/// as a driver error and ignores it.
struct IWDFIoRequest : public IUnknown
{
    static constexpr const IID& iid() { return IID_IWDFIoRequest; }

    /// *memory gets a reference of the caller's own, or null when the
    /// request has no input (or output) buffer.
    virtual void GetInputMemory(IWDFMemory** memory) = 0;
    virtual void GetOutputMemory(IWDFMemory** memory) = 0;
    /// status is a result or a kernel status value.
    virtual void Complete(HRESULT status) = 0;
    /// information: the number of output bytes written.
    virtual void CompleteWithInformation(HRESULT status, SIZE_T information) = 0;
    /// Lets a cancellation of the request call cancelCallback->OnCancel
    /// (once, on the cancelling thread). S_OK when marked;
    /// HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED) when the request has been
    /// cancelled already: it is not marked, no callback will come, and the
    /// driver completes it itself.
    virtual HRESULT MarkCancelable(IRequestCallbackCancel* cancelCallback) = 0;
    /// S_OK when the request was marked and no cancellation took it: it is
    /// no longer cancelable and the driver completes it.
    /// HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED) only when a cancellation
    /// took the request from its cancel callback: OnCancel completes it
    /// (perhaps has completed it already), the driver must not.
    /// A request that is not marked (never marked, unmarked already, or
    /// cancelled before MarkCancelable could mark it) has no callback to
    /// come: the framework reports the unmark as a driver error and answers
    /// S_OK, and the driver completes the request itself.
    virtual HRESULT UnmarkCancelable() = 0;

protected:
    ~IWDFIoRequest() = default;
};

/// A buffer of a request.
struct IWDFMemory : public IUnknown
{
    static constexpr const IID& iid() { return IID_IWDFMemory; }

    /// The buffer and, when bufferSize is not null, its size in bytes.
    virtual void* GetDataBuffer(SIZE_T* bufferSize) = 0;
    /// Copies count bytes from source to offset destinationOffset of the
    /// buffer. HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when they do
    /// not fit, E_POINTER for a null source, E_ACCESSDENIED for an input
    /// buffer; nothing is written then.
    virtual HRESULT CopyFromBuffer(SIZE_T destinationOffset, const void* source, SIZE_T count) = 0;

protected:
    ~IWDFMemory() = default;
};
