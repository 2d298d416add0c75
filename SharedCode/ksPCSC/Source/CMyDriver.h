#pragma once

#include "DriverClassId.h"

#include <kestrova/Logger.h>

#include <platform/AtlModule.h>
#include <platform/Umdf.h>

#include <Poco/TaskManager.h>
#include <Poco/ThreadPool.h>

namespace kestrova::windows::pcsc {

/// The driver object that the framework makes through the library's class
/// factory and owns through its reference count. It runs the card detection
/// task and the configuration service task on a pool of its own from
/// initialisation to de-initialisation, and adds the reader's device. The
/// framework calls initialise and de-initialise one at a time. No callback
/// lets an exception out: a failure is logged and, where the callback has a
/// result, returned as a failure HRESULT.
class CMyDriver : public CComObjectRootEx<CComMultiThreadModel>,
                  public CComCoClass<CMyDriver, &CLSID_VirtualSCReaderDriver>,
                  public IDriverEntry
{
public:
    BEGIN_COM_MAP(CMyDriver)
        COM_INTERFACE_ENTRY(IDriverEntry)
    END_COM_MAP()

    /// Starts the pool's two threads.
    CMyDriver();
    /// Cancels and waits for tasks that are left (normally none).
    virtual ~CMyDriver();

    /// Starts the card detection task, the configuration service task and
    /// the internal reader's standby detector. When one of them cannot be
    /// started, E_FAIL, with every service stopped again as at
    /// de-initialisation.
    HRESULT OnInitialize(IWDFDriver* pWdfDriver) override;
    /// Creates the reader device. E_INVALIDARG for a null argument, else
    /// the device creation's result.
    HRESULT OnDeviceAdd(IWDFDriver* pWdfDriver, IWDFDeviceInitialize* pWdfDeviceInit) override;
    /// Returns once both tasks have ended (a detection pass that runs is
    /// finished first), the internal reader's connection is closed and its
    /// standby detector has stopped.
    void OnDeinitialize(IWDFDriver* pWdfDriver) override;

private:
    /// Cancels and joins the tasks, closes the card connection (its exchange
    /// file leaves the card) and stops the standby detector; each step is
    /// tried whatever the one before did, and a failure is logged at Error.
    void vStopServices() noexcept;

    Logger m_logger;
    Poco::ThreadPool m_threadPool;
    Poco::TaskManager m_taskManager; // runs its tasks on m_threadPool
};

} // namespace kestrova::windows::pcsc
