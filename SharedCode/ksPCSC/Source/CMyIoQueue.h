#pragma once

#include <kestrova/Logger.h>

#include <platform/Atl.h>
#include <platform/Umdf.h>

namespace kestrova::windows::pcsc {

class CMyDevice;

/// The callback object of the device's default I/O queue: hands every I/O
/// control request to its device. The framework owns it through its
/// reference count; it holds its device from CreateInstance on. Dispatch is
/// parallel: OnDeviceIoControl runs on several threads at once and keeps no
/// state of its own.
class CMyIoQueue : public CComObjectRootEx<CComMultiThreadModel>, public IQueueCallbackDeviceIoControl
{
public:
    BEGIN_COM_MAP(CMyIoQueue)
        COM_INTERFACE_ENTRY(IQueueCallbackDeviceIoControl)
    END_COM_MAP()

    /// Creates the queue object and the device's default queue: parallel
    /// dispatch, not power-managed, zero-length requests allowed.
    /// E_INVALIDARG for a null argument, else the result of the last step
    /// made.
    static HRESULT CreateInstance(IWDFDevice* pWdfDevice, CMyDevice* pMyDevice);

    /// Completes the request itself only when the framework passes no queue
    /// (HRESULT_FROM_WIN32(ERROR_INVALID_DATA)); nothing for a null request.
    /// Never lets an exception out.
    void OnDeviceIoControl(IWDFIoQueue* pWdfQueue, IWDFIoRequest* pWdfRequest, ULONG ulControlCode,
                           SIZE_T inputBufferSizeInBytes, SIZE_T outputBufferSizeInBytes) override;

    CMyIoQueue();
    virtual ~CMyIoQueue();

private:
    Logger m_logger;
    CComPtr<CMyDevice> m_pParentDevice; // set before the framework queue exists, then only read
};

} // namespace kestrova::windows::pcsc
