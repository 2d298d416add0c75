#pragma once

#include "RequestGuard.h"

#include <kestrova/Logger.h>

#include <platform/Atl.h>
#include <platform/Umdf.h>

#include <Poco/Mutex.h>

namespace kestrova::windows::pcsc {

class InternalReader;
class PendingRequestHolder;

/// The callback object of the reader's framework device: its PnP and power
/// callbacks, the cancel callback of parked presence requests, and the
/// handlers of the smart card reader I/O controls. The framework owns it
/// through its reference count; it holds the framework device from
/// OnPrepareHardware to OnReleaseHardware. The TRANSMIT work buffers are
/// used under m_mtxApduBuffers; the parked requests live in the process-wide
/// holders under their one lock. No callback lets an exception out: a
/// request that a failure leaves open is completed with
/// STATUS_INVALID_DEVICE_STATE.
class CMyDevice : public CComObjectRootEx<CComMultiThreadModel>,
                  public IPnpCallbackHardware,
                  public IPnpCallback,
                  public IRequestCallbackCancel
{
public:
    BEGIN_COM_MAP(CMyDevice)
        COM_INTERFACE_ENTRY(IPnpCallbackHardware)
        COM_INTERFACE_ENTRY(IPnpCallback)
        COM_INTERFACE_ENTRY(IRequestCallbackCancel)
    END_COM_MAP()

    /// Creates the device object, the framework device that calls it back
    /// and the reader's device interface. E_INVALIDARG for a null argument,
    /// E_OUTOFMEMORY when the object cannot be made, else the result of the
    /// last framework call made.
    static HRESULT CreateInstance(IWDFDriver* pDriver, IWDFDeviceInitialize* pDeviceInit);

    CMyDevice();
    virtual ~CMyDevice();

    // IPnpCallbackHardware
    HRESULT OnPrepareHardware(IWDFDevice* pWdfDevice) override;
    HRESULT OnReleaseHardware(IWDFDevice* pWdfDevice) override;

    // IPnpCallback; query-remove and query-stop are never vetoed.
    HRESULT OnD0Entry(IWDFDevice* pWdfDevice, WDF_POWER_DEVICE_STATE previousState) override;
    HRESULT OnD0Exit(IWDFDevice* pWdfDevice, WDF_POWER_DEVICE_STATE newState) override;
    void OnSurpriseRemoval(IWDFDevice* pWdfDevice) override;
    HRESULT OnQueryRemove(IWDFDevice* pWdfDevice) override;
    HRESULT OnQueryStop(IWDFDevice* pWdfDevice) override;

    // IRequestCallbackCancel: completes the request as cancelled, taking it
    // from its holder when it is parked there.
    void OnCancel(IWDFIoRequest* pWdfRequest) override;

    /// Completes the parked IS_ABSENT and IS_PRESENT requests, in this
    /// order, as cancelled, whatever the log does; a request that the
    /// framework is cancelling meanwhile is left to OnCancel.
    void vShutDown() noexcept;

    /// Serves one I/O control request; every path completes it or parks it.
    /// Never throws.
    void vProcessIoControl(IWDFIoQueue* pWdfQueue, RequestGuard& request, ULONG ulControlCode,
                           SIZE_T inputBufferSizeInBytes, SIZE_T outputBufferSizeInBytes) noexcept;

private:
    friend class CMyDeviceTestPeer;

    void vIoSmartCardPower(RequestGuard& request, SIZE_T inputSize, SIZE_T outputSize);
    void vIoSmartCardGetAttribute(RequestGuard& request, SIZE_T inputSize, SIZE_T outputSize);
    void vIoSmartCardSetAttribute(RequestGuard& request, SIZE_T inputSize, SIZE_T outputSize);
    void vIoSmartCardTransmit(RequestGuard& request, SIZE_T inputSize, SIZE_T outputSize);
    void vIoSmartCardIsPresent(RequestGuard& request, SIZE_T inputSize, SIZE_T outputSize);
    void vIoSmartCardIsAbsent(RequestGuard& request, SIZE_T inputSize, SIZE_T outputSize);
    void vIoSmartCardSetProtocol(RequestGuard& request, SIZE_T inputSize, SIZE_T outputSize);
    void vIoSmartCardGetState(RequestGuard& request, SIZE_T inputSize, SIZE_T outputSize);

    void vGetAtrAttribute(RequestGuard& request);
    /// The request out of the holder that holds it, or null.
    static CComPtr<IWDFIoRequest> takeParked(IWDFIoRequest* pWdfRequest);
    /// Completes a presence request at once when the card state it waits
    /// for holds (fCardWanted: a card is active), else parks it in holder.
    void vCompleteOrPark(RequestGuard& request, PendingRequestHolder& holder, bool fCardWanted,
                         const char* pszStateReached, const char* pszParking);

    /// Copies the request's input, header and APDU, into the C-APDU buffer,
    /// growing both buffers when it does not fit (missing buffers come back
    /// at their first size at least). False without input, with fewer than
    /// 8 bytes, or when the grown buffers cannot be allocated (the old ones
    /// stay then). Needs m_mtxApduBuffers.
    bool tfSetUpApduFromRequest(IWDFIoRequest* pWdfRequest);
    /// Lengths 0, both buffers zeroed over their capacity. Needs
    /// m_mtxApduBuffers.
    void vClearApduBuffers() noexcept;

    /// The first four input bytes, little-endian; 0xFFFFFFFF when there are
    /// fewer.
    ULONG getInt(IWDFIoRequest* pWdfRequest);
    /// The output helpers complete the request: S_OK and the count when the
    /// bytes fit the output; HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)
    /// and nothing written when they do not; HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)
    /// without output memory.
    void setInt(RequestGuard& request, ULONG ulValue);
    void setBuffer(RequestGuard& request, const BYTE* pabBuffer, SIZE_T count);
    /// As many bytes of the text and its terminating zero as the output
    /// size allows; a cut text carries no zero.
    void setString(RequestGuard& request, const char* pszText, SIZE_T outputSize);

    Logger m_logger;
    CComPtr<IWDFDevice> m_pWdfDevice; // PnP callbacks only: the framework calls them one at a time
    InternalReader* m_pInternalReader;

    // The TRANSMIT work buffers. Both have the same capacity, or both are
    // missing (null, capacity 0) after a failed allocation at construction.
    Poco::FastMutex m_mtxApduBuffers;
    BYTE* m_pabCApduBuf;
    ULONG m_ulCApduBufSize;
    ULONG m_ulCApduLen;
    BYTE* m_pabRApduBuf;
    ULONG m_ulRApduBufSize;
    ULONG m_ulRApduLen; // response bytes behind the 8-byte header
};

} // namespace kestrova::windows::pcsc
