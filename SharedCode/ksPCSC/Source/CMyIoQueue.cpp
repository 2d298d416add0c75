#include "CMyIoQueue.h"

#include "CMyDevice.h"
#include "DriverLog.h"
#include "RequestGuard.h"

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>

#include <exception>
#include <new>
#include <string>

namespace kestrova::windows::pcsc {

HRESULT CMyIoQueue::CreateInstance(IWDFDevice* pWdfDevice, CMyDevice* pMyDevice)
{
    const Logger logger(DRIVER_LOGGER_NAME);
    FunctionTracer tracer(logger, KS_HERE, "kestrova::windows::pcsc::CMyIoQueue::CreateInstance");
    if (pWdfDevice == nullptr || pMyDevice == nullptr)
        return E_INVALIDARG;

    CComObject<CMyIoQueue>* pCreated = nullptr;
    HRESULT hr = CComObject<CMyIoQueue>::CreateInstance(&pCreated);
    if (FAILED(hr))
        return hr;
    // The reference of this call; the framework queue takes its own.
    const CComPtr<CComObject<CMyIoQueue>> pQueue(pCreated);
    pQueue->m_pParentDevice = CComPtr<CMyDevice>(pMyDevice);
    CComPtr<IUnknown> pUnknown;
    hr = pQueue->QueryInterface(IID_IUnknown, pUnknown.putVoid());
    if (SUCCEEDED(hr))
    {
        CComPtr<IWDFIoQueue> pWdfQueue;
        hr = pWdfDevice->CreateIoQueue(pUnknown.get(), TRUE, WdfIoQueueDispatchParallel, FALSE, TRUE,
                                       pWdfQueue.put());
    }
    return hr;
}

CMyIoQueue::CMyIoQueue() : m_logger(DRIVER_LOGGER_NAME) {}

CMyIoQueue::~CMyIoQueue()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, m_logger, KS_HERE,
                          "kestrova::windows::pcsc::CMyIoQueue::~CMyIoQueue");
}

void CMyIoQueue::OnDeviceIoControl(IWDFIoQueue* pWdfQueue, IWDFIoRequest* pWdfRequest, ULONG ulControlCode,
                                   SIZE_T inputBufferSizeInBytes, SIZE_T outputBufferSizeInBytes)
{
    // Completes the request with STATUS_INVALID_DEVICE_STATE should this
    // callback end with the request neither completed nor parked.
    RequestGuard request(pWdfRequest);
    try
    {
        FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyIoQueue::OnDeviceIoControl");
        if (pWdfRequest == nullptr)
            return;
        if (pWdfQueue == nullptr)
        {
            request.completeWithInformation(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), 0);
            return;
        }
        m_pParentDevice->vProcessIoControl(pWdfQueue, request, ulControlCode, inputBufferSizeInBytes,
                                           outputBufferSizeInBytes);
    }
    catch (...)
    {
        // Only the trace line can fail here; the device catches its own.
        logQuietly(m_logger, KS_HERE, "OnDeviceIoControl failed", PRIO_ERROR);
        request.completeWithInformation(STATUS_INVALID_DEVICE_STATE, 0);
    }
}

} // namespace kestrova::windows::pcsc
