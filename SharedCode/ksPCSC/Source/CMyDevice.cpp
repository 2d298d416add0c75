#include "CMyDevice.h"

#include "ActiveCardState.h"
#include "CMyIoQueue.h"
#include "DriverLog.h"
#include "InternalReader.h"
#include "PendingRequestHolder.h"
#include "ScopeExit.h"

#include <Smartcard/CommandApdu.h>
#include <Smartcard/ResponseApdu.h>

#include <kestrova/FunctionTracer.h>

#include <platform/SmartcardIoctl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>

namespace kestrova::windows::pcsc {

using Smartcard::iso7816::CommandApdu;
using Smartcard::iso7816::ResponseApdu;

namespace {

// The reader's name is made of these three attributes: "kestrova Tessaline 0001 0".
const char* const VENDOR_NAME = "kestrova";
const char* const VENDOR_IFD_TYPE = "Tessaline 0001";
const char* const DEVICE_FRIENDLY_NAME = "kestrova Tessaline";
constexpr ULONG DEVICE_UNIT = 0;
constexpr ULONG CHARACTERISTICS = 0; // no special characteristics

/// Room for a 64 KiB APDU behind the SCARD_IO_REQUEST header.
constexpr ULONG INITIAL_APDU_BUFFER_SIZE = 0x10008;
constexpr SIZE_T IO_REQUEST_HEADER_SIZE = sizeof(SCARD_IO_REQUEST);
/// Grown buffers hold the input rounded up to this, plus the header size.
constexpr SIZE_T APDU_BUFFER_GRANULE = 128;

ULONG readLittleEndian32(const BYTE* bytes)
{
    return static_cast<ULONG>(bytes[0]) | static_cast<ULONG>(bytes[1]) << 8 |
           static_cast<ULONG>(bytes[2]) << 16 | static_cast<ULONG>(bytes[3]) << 24;
}

void writeLittleEndian32(BYTE* bytes, ULONG value)
{
    bytes[0] = static_cast<BYTE>(value);
    bytes[1] = static_cast<BYTE>(value >> 8);
    bytes[2] = static_cast<BYTE>(value >> 16);
    bytes[3] = static_cast<BYTE>(value >> 24);
}

/// The trace scope of a callback whose work must be done whatever the log
/// does: a failing entry line does not stop the callback. The failure is
/// logged as "<callback> failed (...)" when the scope ends, after the work.
class CallbackTrace
{
public:
    CallbackTrace(const Logger& logger, const SourceLocation& where, const char* functionName,
                  const char* callbackName) noexcept
        : mLogger(logger), mWhere(where), mCallbackName(callbackName)
    {
        try
        {
            mTracer.emplace(logger, where, functionName);
        }
        catch (...)
        {
            mFailure = std::current_exception();
        }
    }
    ~CallbackTrace()
    {
        if (!mFailure)
            return;
        try
        {
            logQuietly(mLogger, mWhere,
                       std::string(mCallbackName) + " failed (" + exceptionText(mFailure) + ")", PRIO_ERROR);
        }
        catch (...)
        {
            // The text could not be built either; the log has failed already.
        }
    }
    CallbackTrace(const CallbackTrace&) = delete;
    CallbackTrace& operator=(const CallbackTrace&) = delete;

private:
    const Logger& mLogger;
    SourceLocation mWhere;
    const char* mCallbackName;
    std::optional<FunctionTracer> mTracer;
    std::exception_ptr mFailure;
};

} // namespace

// ---- Creation and PnP ----

HRESULT CMyDevice::CreateInstance(IWDFDriver* pDriver, IWDFDeviceInitialize* pDeviceInit)
{
    const Logger logger(DRIVER_LOGGER_NAME);
    try
    {
        FunctionTracer tracer(logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::CreateInstance");
        if (pDriver == nullptr || pDeviceInit == nullptr)
            return E_INVALIDARG;

        CComObject<CMyDevice>* pCreated = nullptr;
        HRESULT hr = CComObject<CMyDevice>::CreateInstance(&pCreated);
        if (pCreated == nullptr)
            return E_OUTOFMEMORY;
        // The reference of this call; the framework device takes its own.
        const CComPtr<CComObject<CMyDevice>> pDevice(pCreated);
        CComPtr<IUnknown> pUnknown;
        if (SUCCEEDED(hr))
        {
            // The fifth method of the initialisation interface, counting
            // IUnknown's three: the driver owns the device's power policy.
            pDeviceInit->SetPowerPolicyOwnership(TRUE);
            hr = pDevice->QueryInterface(IID_IUnknown, pUnknown.putVoid());
        }
        CComPtr<IWDFDevice> pWdfDevice;
        if (SUCCEEDED(hr))
            hr = pDriver->CreateDevice(pDeviceInit, pUnknown.get(), pWdfDevice.put());
        if (SUCCEEDED(hr))
            hr = pWdfDevice->CreateDeviceInterface(GUID_DEVINTERFACE_SMARTCARD_READER, nullptr);
        return hr;
    }
    catch (const std::bad_alloc&)
    {
        logQuietly(logger, KS_HERE, "CreateInstance failed (out of memory)", PRIO_ERROR);
        return E_OUTOFMEMORY;
    }
    catch (...)
    {
        logQuietly(logger, KS_HERE, "CreateInstance failed (" + currentExceptionText() + ")", PRIO_ERROR);
        return E_FAIL;
    }
}

CMyDevice::CMyDevice()
    : m_logger(DRIVER_LOGGER_NAME),
      m_pInternalReader(InternalReader::instance()),
      m_pabCApduBuf(nullptr),
      m_ulCApduBufSize(0),
      m_ulCApduLen(0),
      m_pabRApduBuf(nullptr),
      m_ulRApduBufSize(0),
      m_ulRApduLen(0)
{
    FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::CMyDevice");
    // Zero-filled: TRANSMIT relies on the buffers being empty between
    // requests. Without both there are none, and the first TRANSMIT tries
    // to allocate them again.
    m_pabCApduBuf = static_cast<BYTE*>(std::calloc(INITIAL_APDU_BUFFER_SIZE, 1));
    m_pabRApduBuf = static_cast<BYTE*>(std::calloc(INITIAL_APDU_BUFFER_SIZE, 1));
    if (m_pabCApduBuf != nullptr && m_pabRApduBuf != nullptr)
    {
        m_ulCApduBufSize = INITIAL_APDU_BUFFER_SIZE;
        m_ulRApduBufSize = INITIAL_APDU_BUFFER_SIZE;
    }
    else
    {
        std::free(m_pabCApduBuf);
        std::free(m_pabRApduBuf);
        m_pabCApduBuf = nullptr;
        m_pabRApduBuf = nullptr;
    }
}

CMyDevice::~CMyDevice()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, m_logger, KS_HERE,
                          "kestrova::windows::pcsc::CMyDevice::~CMyDevice");
    std::free(m_pabCApduBuf);
    std::free(m_pabRApduBuf);
}

HRESULT CMyDevice::OnPrepareHardware(IWDFDevice* pWdfDevice)
{
    try
    {
        FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::OnPrepareHardware");
        m_pWdfDevice = CComPtr<IWDFDevice>(pWdfDevice);
        return CMyIoQueue::CreateInstance(m_pWdfDevice.get(), this);
    }
    catch (...)
    {
        logQuietly(m_logger, KS_HERE, "OnPrepareHardware failed (" + currentExceptionText() + ")", PRIO_ERROR);
        return E_FAIL;
    }
}

HRESULT CMyDevice::OnReleaseHardware(IWDFDevice* pWdfDevice)
{
    // The device is dropped whatever the log does, or it and this object
    // would keep each other alive.
    const CallbackTrace trace(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::OnReleaseHardware",
                              "OnReleaseHardware");
    if (m_pWdfDevice.get() == pWdfDevice)
        m_pWdfDevice.reset();
    return S_OK;
}

HRESULT CMyDevice::OnD0Entry(IWDFDevice*, WDF_POWER_DEVICE_STATE)
{
    try
    {
        FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::OnD0Entry");
    }
    catch (...)
    {
        // Only the trace line can fail, and this callback changes nothing.
    }
    return S_OK;
}

HRESULT CMyDevice::OnD0Exit(IWDFDevice*, WDF_POWER_DEVICE_STATE)
{
    try
    {
        FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::OnD0Exit");
    }
    catch (...)
    {
        // As in OnD0Entry.
    }
    return S_OK;
}

// The parked presence requests are cancelled whatever the log does: the
// device goes all the same, and nothing else would complete them.

void CMyDevice::OnSurpriseRemoval(IWDFDevice*)
{
    const CallbackTrace trace(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::OnSurpriseRemoval",
                              "OnSurpriseRemoval");
    vShutDown();
}

HRESULT CMyDevice::OnQueryRemove(IWDFDevice*)
{
    const CallbackTrace trace(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::OnQueryRemove",
                              "OnQueryRemove");
    vShutDown();
    return S_OK;
}

HRESULT CMyDevice::OnQueryStop(IWDFDevice*)
{
    const CallbackTrace trace(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::OnQueryStop",
                              "OnQueryStop");
    vShutDown();
    return S_OK;
}

// ---- Parked presence requests ----

void CMyDevice::OnCancel(IWDFIoRequest* pWdfRequest)
{
    RequestGuard request(pWdfRequest);
    // The request is cancelled whatever the log does.
    const CallbackTrace trace(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::OnCancel", "OnCancel");
    // Out of its holder, so that nobody else may complete it. Also a request
    // that no holder holds any more: a later request of the same kind took
    // its place there. Released outside the lock.
    const CComPtr<IWDFIoRequest> pTaken = takeParked(pWdfRequest);
    request.completeWithInformation(HRESULT_FROM_WIN32(ERROR_CANCELLED), 0);
}

CComPtr<IWDFIoRequest> CMyDevice::takeParked(IWDFIoRequest* pWdfRequest)
{
    Poco::FastMutex::ScopedLock lock(PendingRequestHolder::lock());
    if (pendingAbsentRequest.holds(pWdfRequest))
        return pendingAbsentRequest.take();
    if (pendingPresentRequest.holds(pWdfRequest))
        return pendingPresentRequest.take();
    return {};
}

void CMyDevice::vShutDown() noexcept
{
    const CallbackTrace trace(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::vShutDown", "vShutDown");
    CComPtr<IWDFIoRequest> pAbsent;
    CComPtr<IWDFIoRequest> pPresent;
    {
        Poco::FastMutex::ScopedLock lock(PendingRequestHolder::lock());
        pAbsent = pendingAbsentRequest.take();
        pPresent = pendingPresentRequest.take();
    }
    for (IWDFIoRequest* pTaken : {pAbsent.get(), pPresent.get()})
    {
        // Exactly once: a failing unmark means the framework is cancelling
        // the request, and OnCancel completes it.
        if (pTaken != nullptr && pTaken->UnmarkCancelable() == S_OK)
            RequestGuard(pTaken).complete(HRESULT_FROM_WIN32(ERROR_CANCELLED));
    }
}

void CMyDevice::vIoSmartCardIsPresent(RequestGuard& request, SIZE_T, SIZE_T)
{
    FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::vIoSmartCardIsPresent");
    vCompleteOrPark(request, pendingPresentRequest, true,
                    "is present: active ks-Card present -> STATUS_SUCCESS",
                    "is present: no active ks-Card present -> leave request pending for later "
                    "completion when the ks-Card will be inserted");
}

void CMyDevice::vIoSmartCardIsAbsent(RequestGuard& request, SIZE_T, SIZE_T)
{
    FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::vIoSmartCardIsAbsent");
    vCompleteOrPark(request, pendingAbsentRequest, false,
                    "is absent: no active ks-Card present -> STATUS_SUCCESS",
                    "is absent: active ks-Card present -> leave request pending for later "
                    "completion when the ks-Card will be removed");
}

void CMyDevice::vCompleteOrPark(RequestGuard& request, PendingRequestHolder& holder,
                                bool fCardWanted, const char* pszStateReached,
                                const char* pszParking)
{
    HRESULT hrMark = S_OK;
    {
        // The card detection task changes the active-card record and takes
        // the held request under this lock too: a request parked here was
        // parked before that change, so the change completes it.
        Poco::FastMutex::ScopedLock lock(PendingRequestHolder::lock());
        if (ActiveCardState::instance().isSet() == fCardWanted)
        {
            m_logger.log(KS_HERE, pszStateReached, PRIO_DEBUG);
        }
        else
        {
            m_logger.log(KS_HERE, pszParking, PRIO_DEBUG);
            CComPtr<IRequestCallbackCancel> pCancelCallback;
            hrMark = QueryInterface(IID_IRequestCallbackCancel, pCancelCallback.putVoid());
            // Marked before it is held: whoever takes it from the holder
            // may unmark it at once.
            if (SUCCEEDED(hrMark))
                hrMark = request.get()->MarkCancelable(pCancelCallback.get());
            if (SUCCEEDED(hrMark))
            {
                request.handOver();
                holder.hold(request.get());
                return;
            }
        }
    }
    if (FAILED(hrMark))
    {
        // Cancelled before it could be marked: no cancel callback will come.
        m_logger.log(KS_HERE, "presence request cancelled before it could be parked -> ERROR_CANCELLED",
                     PRIO_DEBUG);
        request.completeWithInformation(HRESULT_FROM_WIN32(ERROR_CANCELLED), 0);
        return;
    }
    request.completeWithInformation(S_OK, 0);
}

// ---- Dispatch ----

void CMyDevice::vProcessIoControl(IWDFIoQueue*, RequestGuard& request, ULONG ulControlCode,
                                  SIZE_T inputBufferSizeInBytes,
                                  SIZE_T outputBufferSizeInBytes) noexcept
{
    try
    {
        FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::vProcessIoControl");
        if (m_logger.is(PRIO_DEBUG))
            m_logger.log(KS_HERE, "IOCTL: code 0x" + hex(ulControlCode), PRIO_DEBUG);

        using Handler = void (CMyDevice::*)(RequestGuard&, SIZE_T, SIZE_T);
        Handler handler = nullptr;
        const char* pszBanner = nullptr;
        switch (ulControlCode)
        {
        case IOCTL_SMARTCARD_POWER:
            handler = &CMyDevice::vIoSmartCardPower;
            pszBanner = "**** IOCTL_SMARTCARD_POWER ****";
            break;
        case IOCTL_SMARTCARD_GET_ATTRIBUTE:
            handler = &CMyDevice::vIoSmartCardGetAttribute;
            pszBanner = "**** IOCTL_SMARTCARD_GET_ATTRIBUTE ****";
            break;
        case IOCTL_SMARTCARD_SET_ATTRIBUTE:
            handler = &CMyDevice::vIoSmartCardSetAttribute;
            pszBanner = "**** IOCTL_SMARTCARD_SET_ATTRIBUTE ****";
            break;
        case IOCTL_SMARTCARD_TRANSMIT:
            handler = &CMyDevice::vIoSmartCardTransmit;
            pszBanner = "**** IOCTL_SMARTCARD_TRANSMIT ****";
            break;
        case IOCTL_SMARTCARD_IS_PRESENT:
            handler = &CMyDevice::vIoSmartCardIsPresent;
            pszBanner = "**** IOCTL_SMARTCARD_IS_PRESENT ****";
            break;
        case IOCTL_SMARTCARD_IS_ABSENT:
            handler = &CMyDevice::vIoSmartCardIsAbsent;
            pszBanner = "**** IOCTL_SMARTCARD_IS_ABSENT ****";
            break;
        case IOCTL_SMARTCARD_SET_PROTOCOL:
            handler = &CMyDevice::vIoSmartCardSetProtocol;
            pszBanner = "**** IOCTL_SMARTCARD_SET_PROTOCOL ****";
            break;
        case IOCTL_SMARTCARD_GET_STATE:
            handler = &CMyDevice::vIoSmartCardGetState;
            pszBanner = "**** IOCTL_SMARTCARD_GET_STATE ****";
            break;
        // Known, not served.
        case IOCTL_SMARTCARD_CONFISCATE:
            pszBanner = "**** IOCTL_SMARTCARD_CONFISCATE ****";
            break;
        case IOCTL_SMARTCARD_EJECT:
            pszBanner = "**** IOCTL_SMARTCARD_EJECT ****";
            break;
        case IOCTL_SMARTCARD_SWALLOW:
            pszBanner = "**** IOCTL_SMARTCARD_SWALLOW ****";
            break;
        case IOCTL_SMARTCARD_GET_LAST_ERROR:
            pszBanner = "**** IOCTL_SMARTCARD_GET_LAST_ERROR ***";
            break;
        case IOCTL_SMARTCARD_GET_PERF_CNTR:
            pszBanner = "**** IOCTL_SMARTCARD_GET_PERF_CNTR ****";
            break;
        default:
            break;
        }
        if (pszBanner != nullptr)
            m_logger.log(KS_HERE, pszBanner, PRIO_DEBUG);
        if (handler != nullptr)
        {
            (this->*handler)(request, inputBufferSizeInBytes, outputBufferSizeInBytes);
            return;
        }
        m_logger.log(KS_HERE, "IOCTL: code not supported", PRIO_DEBUG);
        request.completeWithInformation(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), 0);
    }
    catch (...)
    {
        if (request.isOpen())
            logQuietly(m_logger, KS_HERE,
                       "IOCTL: code 0x" + hex(ulControlCode) + " failed -> STATUS_INVALID_DEVICE_STATE (" +
                           currentExceptionText() + ")",
                       PRIO_ERROR);
        else
            logQuietly(m_logger, KS_HERE,
                       "IOCTL: code 0x" + hex(ulControlCode) + " failed after its completion (" +
                           currentExceptionText() + ")",
                       PRIO_ERROR);
        request.completeWithInformation(STATUS_INVALID_DEVICE_STATE, 0);
    }
}

// ---- Input and output ----

ULONG CMyDevice::getInt(IWDFIoRequest* pWdfRequest)
{
    FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::getInt");
    CComPtr<IWDFMemory> pMemory;
    pWdfRequest->GetInputMemory(pMemory.put());
    if (!pMemory)
        return 0xFFFFFFFF;
    SIZE_T size = 0;
    const auto* pabInput = static_cast<const BYTE*>(pMemory->GetDataBuffer(&size));
    if (pabInput == nullptr || size < sizeof(ULONG))
        return 0xFFFFFFFF;
    return readLittleEndian32(pabInput);
}

void CMyDevice::setInt(RequestGuard& request, ULONG ulValue)
{
    FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::setInt");
    BYTE abValue[sizeof(ULONG)];
    writeLittleEndian32(abValue, ulValue);
    setBuffer(request, abValue, sizeof abValue);
}

void CMyDevice::setBuffer(RequestGuard& request, const BYTE* pabBuffer, SIZE_T count)
{
    FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::setBuffer");
    CComPtr<IWDFMemory> pMemory;
    request.get()->GetOutputMemory(pMemory.put());
    if (!pMemory)
    {
        request.complete(HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));
        return;
    }
    SIZE_T outputSize = 0;
    pMemory->GetDataBuffer(&outputSize);
    if (count > outputSize)
    {
        if (m_logger.is(PRIO_DEBUG))
            m_logger.log(KS_HERE,
                         "set buffer: " + std::to_string(count) + " bytes do not fit the output of " +
                             std::to_string(outputSize) + " bytes -> ERROR_INSUFFICIENT_BUFFER",
                         PRIO_DEBUG);
        request.completeWithInformation(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), 0);
        return;
    }
    const HRESULT hr = pMemory->CopyFromBuffer(0, pabBuffer, count);
    pMemory.reset();
    request.completeWithInformation(hr, SUCCEEDED(hr) ? count : 0);
}

void CMyDevice::setString(RequestGuard& request, const char* pszText, SIZE_T outputSize)
{
    FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::setString");
    const SIZE_T withZero = std::strlen(pszText) + 1;
    const SIZE_T count = outputSize < withZero ? outputSize : withZero;
    setBuffer(request, reinterpret_cast<const BYTE*>(pszText), count);
}

// ---- Attributes, state and protocol ----

void CMyDevice::vIoSmartCardGetAttribute(RequestGuard& request, SIZE_T, SIZE_T outputSize)
{
    FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::vIoSmartCardGetAttribute");
    const ULONG ulId = getInt(request.get());
    if (m_logger.is(PRIO_DEBUG))
        m_logger.log(KS_HERE, "get attribute: attribute ID " + hex(ulId), PRIO_DEBUG);
    switch (ulId)
    {
    case SCARD_ATTR_CHARACTERISTICS:
        m_logger.log(KS_HERE, "get attribute: SCARD_ATTR_CHARACTERISTICS -> 0", PRIO_DEBUG);
        setInt(request, CHARACTERISTICS);
        return;
    case SCARD_ATTR_VENDOR_NAME:
        m_logger.log(KS_HERE, std::string("get attribute: SCARD_ATTR_VENDOR_NAME -> \"") + VENDOR_NAME + "\"",
                     PRIO_DEBUG);
        setString(request, VENDOR_NAME, outputSize);
        return;
    case SCARD_ATTR_VENDOR_IFD_TYPE:
        m_logger.log(KS_HERE,
                     std::string("get attribute: SCARD_ATTR_VENDOR_IFD_TYPE -> \"") + VENDOR_IFD_TYPE + "\"",
                     PRIO_DEBUG);
        setString(request, VENDOR_IFD_TYPE, outputSize);
        return;
    case SCARD_ATTR_DEVICE_FRIENDLY_NAME_A:
        m_logger.log(KS_HERE,
                     std::string("get attribute: SCARD_ATTR_DEVICE_FRIENDLY_NAME -> \"") + DEVICE_FRIENDLY_NAME +
                         "\"",
                     PRIO_DEBUG);
        setString(request, DEVICE_FRIENDLY_NAME, outputSize);
        return;
    case SCARD_ATTR_DEVICE_UNIT:
        m_logger.log(KS_HERE, "get attribute: SCARD_ATTR_DEVICE_UNIT -> 0", PRIO_DEBUG);
        setInt(request, DEVICE_UNIT);
        return;
    case SCARD_ATTR_ATR_STRING:
        vGetAtrAttribute(request);
        return;
    case SCARD_ATTR_CURRENT_PROTOCOL_TYPE:
        m_logger.log(KS_HERE, "get attribute: SCARD_ATTR_CURRENT_PROTOCOL_TYPE -> 2 (SCARD_PROTOCOL_T1)",
                     PRIO_DEBUG);
        setInt(request, SCARD_PROTOCOL_T1);
        return;
    default:
        break;
    }
    m_logger.log(KS_HERE, "get attribute: attribute ID not supported", PRIO_DEBUG);
    request.completeWithInformation(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), 0);
}

void CMyDevice::vGetAtrAttribute(RequestGuard& request)
{
    if (!m_pInternalReader->isConnected())
    {
        m_logger.log(KS_HERE, "get attribute: SCARD_ATTR_ATR_STRING -> no active ks-Card present", PRIO_DEBUG);
        request.completeWithInformation(STATUS_NO_MEDIA, 0);
        return;
    }
    try
    {
        ByteString atrBuffer;
        try
        {
            // The forced answer to reset, when one is set, stands in the
            // slot status in place of the card's.
            atrBuffer = m_pInternalReader->getSlotStatus().getAtr().serialize();
        }
        catch (...)
        {
            logQuietly(m_logger, KS_HERE, "retrieving atr failed (" + currentExceptionText() + ")", PRIO_ERROR);
            throw;
        }
        m_logger.log(KS_HERE, "get attribute: SCARD_ATTR_ATR_STRING -> ATR:", PRIO_DEBUG);
        m_logger.dump(KS_HERE, "*atrBuffer.c_str(): ", atrBuffer.data(), atrBuffer.size(), PRIO_DEBUG);
        setBuffer(request, atrBuffer.data(), atrBuffer.size());
    }
    catch (...)
    {
        logQuietly(m_logger, KS_HERE, "get attribute: SCARD_ATTR_ATR_STRING -> kestrovaSCC_GetATR() failed",
                   PRIO_ERROR);
        request.completeWithInformation(STATUS_INVALID_DEVICE_STATE, 0);
    }
}

void CMyDevice::vIoSmartCardSetAttribute(RequestGuard& request, SIZE_T, SIZE_T)
{
    FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::vIoSmartCardSetAttribute");
    if (getInt(request.get()) == SCARD_ATTR_DEVICE_IN_USE)
    {
        // Nothing to store: the value behind the id is not looked at.
        m_logger.log(KS_HERE, "set attribute: SCARD_ATTR_DEVICE_IN_USE", PRIO_DEBUG);
        request.completeWithInformation(S_OK, 0);
        return;
    }
    m_logger.log(KS_HERE, "set attribute: attribute ID not supported", PRIO_DEBUG);
    request.completeWithInformation(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), 0);
}

void CMyDevice::vIoSmartCardGetState(RequestGuard& request, SIZE_T, SIZE_T)
{
    FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::vIoSmartCardGetState");
    // A card sits in a drive by the detection task's record; it is powered
    // and in use by the internal reader's live connection.
    if (!ActiveCardState::instance().isSet())
    {
        m_logger.log(KS_HERE, "get state: no active ks-Card present -> SCARD_ABSENT", PRIO_DEBUG);
        setInt(request, SCARD_ABSENT);
    }
    else if (m_pInternalReader->isConnected())
    {
        m_logger.log(KS_HERE, "get state: active ks-Card present and connected -> SCARD_SPECIFIC", PRIO_DEBUG);
        setInt(request, SCARD_SPECIFIC);
    }
    else
    {
        m_logger.log(KS_HERE, "get state: active ks-Card present but not connected -> SCARD_SWALLOWED",
                     PRIO_DEBUG);
        setInt(request, SCARD_SWALLOWED);
    }
}

void CMyDevice::vIoSmartCardSetProtocol(RequestGuard& request, SIZE_T, SIZE_T)
{
    FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::vIoSmartCardSetProtocol");
    if (!m_pInternalReader->isConnected())
    {
        m_logger.log(KS_HERE, "set protocol: active ks-Card not present or not connected -> STATUS_NO_MEDIA",
                     PRIO_DEBUG);
        request.completeWithInformation(STATUS_NO_MEDIA, 0);
        return;
    }
    const ULONG ulCode = getInt(request.get());
    if (m_logger.is(PRIO_DEBUG))
        m_logger.log(KS_HERE, "set protocol: code " + hex(ulCode), PRIO_DEBUG);
    // T=1 alone; a mask that offers T=0 as well is refused.
    if (ulCode == SCARD_PROTOCOL_T1)
    {
        m_logger.log(KS_HERE, "set protocol: SCARD_PROTOCOL_T1", PRIO_DEBUG);
        request.completeWithInformation(S_OK, 0);
        return;
    }
    m_logger.log(KS_HERE, "set protocol: code not supported", PRIO_DEBUG);
    request.completeWithInformation(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), 0);
}

// ---- Power and transmit ----

void CMyDevice::vIoSmartCardPower(RequestGuard& request, SIZE_T, SIZE_T)
{
    FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::vIoSmartCardPower");
    const ULONG ulCode = getInt(request.get());
    if (m_logger.is(PRIO_DEBUG))
        m_logger.log(KS_HERE, "power: " + hex(ulCode), PRIO_DEBUG);
    switch (ulCode)
    {
    case SCARD_POWER_DOWN:
        if (m_pInternalReader->isConnected())
        {
            m_logger.log(KS_HERE, "power: SCARD_POWER_DOWN -> disconnecting from active ks-Card", PRIO_DEBUG);
            m_pInternalReader->disconnect();
        }
        m_logger.log(KS_HERE, "power: SCARD_POWER_DOWN -> STATUS_SUCCESS", PRIO_DEBUG);
        request.completeWithInformation(S_OK, 0);
        return;

    case SCARD_COLD_RESET:
        if (m_pInternalReader->isConnected())
        {
            m_logger.log(KS_HERE,
                         "power: SCARD_COLD_RESET with active ks-Card present -> disconnected from active ks-Card",
                         PRIO_DEBUG);
            m_pInternalReader->disconnect();
        }
        if (!ActiveCardState::instance().isSet())
        {
            m_logger.log(KS_HERE, "power: SCARD_COLD_RESET with no active ks-Card present -> STATUS_NO_MEDIA",
                         PRIO_DEBUG);
            request.completeWithInformation(STATUS_NO_MEDIA, 0);
            return;
        }
        try
        {
            // A new reader and connection for the record's configuration:
            // another generation or drive since the last connect counts.
            const ByteString atrBuffer =
                m_pInternalReader->connect(ActiveCardState::instance().getReaderConfig()).serialize();
            m_logger.dump(KS_HERE, "*atrBuffer.c_str(): ", atrBuffer.data(), atrBuffer.size(), PRIO_DEBUG);
            setBuffer(request, atrBuffer.data(), atrBuffer.size());
        }
        catch (...)
        {
            logQuietly(m_logger, KS_HERE,
                       "power: SCARD_COLD_RESET with active ks-Card present -> connectToSmartcard failed ",
                       PRIO_ERROR);
            request.completeWithInformation(STATUS_INVALID_DEVICE_STATE, 0);
            return;
        }
        m_logger.log(KS_HERE,
                     "power: SCARD_COLD_RESET with active ks-Card present -> freshly connected to active ks-Card",
                     PRIO_DEBUG);
        m_logger.log(KS_HERE,
                     "power: SCARD_COLD_RESET with active ks-Card present and connected -> retrieve ATR",
                     PRIO_DEBUG);
        return;

    case SCARD_WARM_RESET:
        if (!m_pInternalReader->isConnected())
        {
            m_logger.log(KS_HERE, "power: SCARD_WARM_RESET with no active ks-Card present -> STATUS_NO_MEDIA",
                         PRIO_DEBUG);
            request.completeWithInformation(STATUS_NO_MEDIA, 0);
            return;
        }
        try
        {
            const Smartcard::iso7816::Atr atr = m_pInternalReader->reset();
            m_logger.log(KS_HERE,
                         "power: SCARD_WARM_RESET with active ks-Card present and connected -> retrieve ATR",
                         PRIO_DEBUG);
            const ByteString atrBuffer = atr.serialize();
            m_logger.dump(KS_HERE, "*atrBuffer.c_str(): ", atrBuffer.data(), atrBuffer.size(), PRIO_DEBUG);
            setBuffer(request, atrBuffer.data(), atrBuffer.size());
        }
        catch (...)
        {
            logQuietly(m_logger, KS_HERE,
                       "power: SCARD_WARM_RESET with active ks-Card present -> kestrovaSCC_Reset() failed",
                       PRIO_ERROR);
            request.completeWithInformation(STATUS_INVALID_DEVICE_STATE, 0);
        }
        return;

    default:
        request.completeWithInformation(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), 0);
        return;
    }
}

void CMyDevice::vIoSmartCardTransmit(RequestGuard& request, SIZE_T, SIZE_T)
{
    FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::vIoSmartCardTransmit");
    if (!m_pInternalReader->isConnected())
    {
        m_logger.log(KS_HERE, "transmit: active ks-Card not present or not connected -> STATUS_NO_MEDIA",
                     PRIO_DEBUG);
        request.completeWithInformation(STATUS_NO_MEDIA, 0);
        return;
    }

    // One request at a time in the work buffers, from the copy of its input
    // to the copy of its output; none leaves bytes behind for the next.
    // Declared after the lock, the clearing runs first, while it is held.
    Poco::FastMutex::ScopedLock lock(m_mtxApduBuffers);
    const ScopeExit clearBuffers([this] { vClearApduBuffers(); });
    if (!tfSetUpApduFromRequest(request.get()))
    {
        m_logger.log(KS_HERE, "transmit: setting up the APDU from request failed", PRIO_ERROR);
        request.completeWithInformation(STATUS_INVALID_DEVICE_STATE, 0);
        return;
    }
    m_logger.log(KS_HERE, "transmit: C-APDU:", PRIO_DEBUG);
    m_logger.dump(KS_HERE, "*m_pabCApduBuf + sizeof( SCARD_IO_REQUEST ): ",
                  m_pabCApduBuf + IO_REQUEST_HEADER_SIZE, m_ulCApduLen - IO_REQUEST_HEADER_SIZE, PRIO_DEBUG);

    if (readLittleEndian32(m_pabCApduBuf) != SCARD_PROTOCOL_T1)
    {
        m_logger.log(KS_HERE, "transmit: invalid protocol", PRIO_ERROR);
        request.completeWithInformation(STATUS_INVALID_DEVICE_STATE, 0);
        return;
    }

    m_ulRApduLen = m_ulRApduBufSize - static_cast<ULONG>(IO_REQUEST_HEADER_SIZE);
    try
    {
        const ResponseApdu response = [this] {
            const CommandApdu command(m_pabCApduBuf + IO_REQUEST_HEADER_SIZE,
                                      m_ulCApduLen - IO_REQUEST_HEADER_SIZE);
            return m_pInternalReader->transceive(command);
        }();
        // LengthException "buffer too small" for a response beyond the room.
        m_ulRApduLen =
            static_cast<ULONG>(response.serializeTo(m_pabRApduBuf + IO_REQUEST_HEADER_SIZE, m_ulRApduLen));
    }
    catch (...)
    {
        logQuietly(m_logger, KS_HERE, "transceive failed", PRIO_ERROR);
        request.completeWithInformation(STATUS_INVALID_DEVICE_STATE, 0);
        return;
    }

    m_logger.log(KS_HERE, "transceive: R-APDU:", PRIO_DEBUG);
    m_logger.dump(KS_HERE, "*m_pabRApduBuf + sizeof( SCARD_IO_REQUEST ): ",
                  m_pabRApduBuf + IO_REQUEST_HEADER_SIZE, m_ulRApduLen, PRIO_DEBUG);
    // The output header: the protocol, then the header's own length.
    writeLittleEndian32(m_pabRApduBuf + 4, static_cast<ULONG>(IO_REQUEST_HEADER_SIZE));
    writeLittleEndian32(m_pabRApduBuf, SCARD_PROTOCOL_T1);
    setBuffer(request, m_pabRApduBuf, m_ulRApduLen + IO_REQUEST_HEADER_SIZE);
}

bool CMyDevice::tfSetUpApduFromRequest(IWDFIoRequest* pWdfRequest)
{
    FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDevice::tfSetUpApduFromRequest");
    m_ulCApduLen = 0;
    CComPtr<IWDFMemory> pMemory;
    pWdfRequest->GetInputMemory(pMemory.put());
    if (!pMemory)
    {
        m_logger.log(KS_HERE, "GetInputMemory() failed", PRIO_ERROR);
        return false;
    }
    SIZE_T size = 0;
    const auto* pabInput = static_cast<const BYTE*>(pMemory->GetDataBuffer(&size));
    if (pabInput == nullptr || size < IO_REQUEST_HEADER_SIZE)
        return false;

    if (size > m_ulCApduBufSize)
    {
        // Buffer sizes are 32-bit.
        constexpr SIZE_T LARGEST_INPUT = std::numeric_limits<ULONG>::max() - APDU_BUFFER_GRANULE -
                                         IO_REQUEST_HEADER_SIZE;
        if (size > LARGEST_INPUT)
            return false;
        // Buffers missing since a failed allocation come back at their first
        // size at least: sized to a short command, they would refuse every
        // longer response from then on.
        const SIZE_T newSize = std::max<SIZE_T>(
            (size + APDU_BUFFER_GRANULE - 1) / APDU_BUFFER_GRANULE * APDU_BUFFER_GRANULE + IO_REQUEST_HEADER_SIZE,
            INITIAL_APDU_BUFFER_SIZE);
        // Both new buffers first: on a failure the old pair stays whole.
        auto* pabNewCApduBuf = static_cast<BYTE*>(std::calloc(newSize, 1));
        if (pabNewCApduBuf == nullptr)
        {
            m_logger.log(KS_HERE, "C-APDU buffer allocation via malloc() failed", PRIO_ERROR);
            return false;
        }
        auto* pabNewRApduBuf = static_cast<BYTE*>(std::calloc(newSize, 1));
        if (pabNewRApduBuf == nullptr)
        {
            std::free(pabNewCApduBuf);
            m_logger.log(KS_HERE, "R-APDU buffer allocation via malloc() failed", PRIO_ERROR);
            return false;
        }
        std::free(m_pabCApduBuf);
        std::free(m_pabRApduBuf);
        m_pabCApduBuf = pabNewCApduBuf;
        m_pabRApduBuf = pabNewRApduBuf;
        m_ulCApduBufSize = static_cast<ULONG>(newSize);
        m_ulRApduBufSize = static_cast<ULONG>(newSize);
    }
    std::memcpy(m_pabCApduBuf, pabInput, size);
    m_ulCApduLen = static_cast<ULONG>(size);
    return true;
}

void CMyDevice::vClearApduBuffers() noexcept
{
    m_ulCApduLen = 0;
    m_ulRApduLen = 0;
    if (m_pabCApduBuf != nullptr)
        std::memset(m_pabCApduBuf, 0, m_ulCApduBufSize);
    if (m_pabRApduBuf != nullptr)
        std::memset(m_pabRApduBuf, 0, m_ulRApduBufSize);
}

} // namespace kestrova::windows::pcsc
