#include "CMyDriver.h"

#include "CMyDevice.h"
#include "CardDetectionTask.h"
#include "ConfigurationServiceTask.h"
#include "DriverLog.h"
#include "InternalReader.h"

#include <kestrova/FunctionTracer.h>

#include <string>

namespace kestrova::windows::pcsc {

namespace {

const char* const POOL_NAME = "DriverServiceThreadPool";
constexpr int POOL_MIN_THREADS = 2;
constexpr int POOL_MAX_THREADS = 4;
constexpr int POOL_IDLE_SECONDS = 60;

} // namespace

CMyDriver::CMyDriver()
    : m_logger(DRIVER_LOGGER_NAME),
      m_threadPool(POOL_NAME, POOL_MIN_THREADS, POOL_MAX_THREADS, POOL_IDLE_SECONDS),
      m_taskManager(m_threadPool)
{
    FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDriver::CMyDriver");
}

CMyDriver::~CMyDriver()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, m_logger, KS_HERE,
                          "kestrova::windows::pcsc::CMyDriver::~CMyDriver");
    try
    {
        m_taskManager.cancelAll();
        m_taskManager.joinAll();
    }
    catch (...)
    {
        // Nothing may leave a destructor; the pool's own destruction still
        // waits for its threads.
    }
}

HRESULT CMyDriver::OnInitialize(IWDFDriver*)
{
    try
    {
        FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDriver::OnInitialize");
        m_logger.log(KS_HERE, "create ksCard detection task", PRIO_DEBUG);
        // The task manager owns a task from the moment start() takes it, also
        // when it cannot be started.
        m_taskManager.start(new CardDetectionTask);
        m_logger.log(KS_HERE, "create config logger service task", PRIO_DEBUG);
        m_taskManager.start(new ConfigurationServiceTask);
        InternalReader::instance()->startStandbyDetector();
        m_logger.traceReturn(KS_HERE, "HRESULT", "((HRESULT)0L)", S_OK);
        return S_OK;
    }
    catch (...)
    {
        // Half-started services must not run on: the framework takes a
        // failed initialisation as a driver that never started, and never
        // de-initialises it.
        logQuietly(m_logger, KS_HERE, "cannot start the driver's services (" + currentExceptionText() + ")",
                   PRIO_ERROR);
        vStopServices();
        logQuietly(m_logger, KS_HERE, "returns (HRESULT)((HRESULT)0x80004005L) = " + std::to_string(E_FAIL),
                   PRIO_TRACE);
        return E_FAIL;
    }
}

HRESULT CMyDriver::OnDeviceAdd(IWDFDriver* pWdfDriver, IWDFDeviceInitialize* pWdfDeviceInit)
{
    try
    {
        FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDriver::OnDeviceAdd");
        if (pWdfDriver == nullptr || pWdfDeviceInit == nullptr)
        {
            m_logger.traceReturn(KS_HERE, "HRESULT", "((HRESULT)0x80070057L)", E_INVALIDARG);
            return E_INVALIDARG;
        }
        const HRESULT hr = CMyDevice::CreateInstance(pWdfDriver, pWdfDeviceInit);
        m_logger.traceReturn(KS_HERE, "HRESULT", "hr", hr);
        return hr;
    }
    catch (...)
    {
        // Only a failing log output of the trace lines gets here; whether the
        // device exists then cannot be told, so the add fails.
        logQuietly(m_logger, KS_HERE, "cannot add the device (" + currentExceptionText() + ")", PRIO_ERROR);
        return E_FAIL;
    }
}

void CMyDriver::OnDeinitialize(IWDFDriver*)
{
    try
    {
        FunctionTracer tracer(m_logger, KS_HERE, "kestrova::windows::pcsc::CMyDriver::OnDeinitialize");
        m_logger.log(KS_HERE, "stop service tasks", PRIO_DEBUG);
        vStopServices();
    }
    catch (...)
    {
        // Only a failing log output gets here, before or after the services
        // stopped; stopping again does nothing more to stopped ones.
        vStopServices();
    }
}

void CMyDriver::vStopServices() noexcept
{
    try
    {
        // Each task ends at its next test of the cancellation: a detection
        // pass that runs is finished first.
        m_taskManager.cancelAll();
        m_taskManager.joinAll();
    }
    catch (...)
    {
        logQuietly(m_logger, KS_HERE, "cannot stop service tasks (" + currentExceptionText() + ")", PRIO_ERROR);
    }
    try
    {
        // After the tasks: the detection task drops the connection of a
        // card that leaves, and nothing but the device's requests, which
        // have all ended by now, uses it otherwise. Closed here, the
        // exchange file leaves the card with the driver rather than during
        // the process's exit.
        InternalReader::instance()->closeConnection();
    }
    catch (...)
    {
        logQuietly(m_logger, KS_HERE, "cannot close the card connection (" + currentExceptionText() + ")",
                   PRIO_ERROR);
    }
    try
    {
        InternalReader::instance()->stopStandbyDetector();
    }
    catch (...)
    {
        logQuietly(m_logger, KS_HERE, "cannot stop the standby detector (" + currentExceptionText() + ")",
                   PRIO_ERROR);
    }
}

} // namespace kestrova::windows::pcsc
