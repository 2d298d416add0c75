// The library's entry points: the entry function that the loader calls, the
// class-object export served by the module object, the framework version
// record, and the library's event-tracing provider, which is registered
// while the library is attached and never writes a trace message.

#include "CMyDriverModule.h"
#include "Configurator.h"
#include "DriverLog.h"

#include <kestrova/FunctionTracer.h>
#include <kestrova/LogChannels.h>
#include <kestrova/Logger.h>

#include <platform/EventTrace.h>
#include <platform/Umdf.h>
#include <platform/Win32Module.h>

#include <mutex>
#include <string>

namespace {

using kestrova::Logger;
using kestrova::windows::pcsc::CMyDriverModule;
using kestrova::windows::pcsc::Configurator;
using kestrova::windows::pcsc::DRIVER_LOGGER_NAME;
using kestrova::windows::pcsc::hex;
using kestrova::windows::pcsc::logQuietly;

// {34A18D82-94B6-4477-A50E-B79169AADA62}
constexpr GUID TRACE_CONTROL_GUID = {
    0x34A18D82, 0x94B6, 0x4477, {0xA5, 0x0E, 0xB7, 0x91, 0x69, 0xAA, 0xDA, 0x62}};

CMyDriverModule gDriverModule;
HINSTANCE gModuleInstance = nullptr;

// The provider's registration; changed only by the entry function, which the
// loader calls one at a time.
TRACE_GUID_REGISTRATION gTraceGuidRegistration[] = {{&TRACE_CONTROL_GUID, nullptr}};
TRACEHANDLE gTraceRegistrationHandle = 0;

/// The session that enabled the provider, as its control callback was told.
/// Nothing reads it: all diagnostics go to the loggers.
struct TraceSession
{
    TRACEHANDLE loggerHandle = 0;
    UCHAR enableLevel = 0;
    ULONG enableFlags = 0;
};
std::mutex gTraceSessionMutex;
TraceSession gTraceSession;

ULONG traceControlCallback(WMIDPREQUESTCODE requestCode, PVOID, ULONG*, PVOID buffer)
{
    switch (requestCode)
    {
    case WMI_ENABLE_EVENTS:
    {
        const TRACEHANDLE loggerHandle = GetTraceLoggerHandle(buffer);
        std::lock_guard<std::mutex> lock(gTraceSessionMutex);
        gTraceSession.loggerHandle = loggerHandle;
        gTraceSession.enableLevel = GetTraceEnableLevel(loggerHandle);
        gTraceSession.enableFlags = GetTraceEnableFlags(loggerHandle);
        return ERROR_SUCCESS;
    }
    case WMI_DISABLE_EVENTS:
    {
        std::lock_guard<std::mutex> lock(gTraceSessionMutex);
        gTraceSession = TraceSession();
        return ERROR_SUCCESS;
    }
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

void registerTraceProvider() noexcept
{
    if (gTraceRegistrationHandle != 0)
        return;
    // Its result goes unchecked: a driver without tracing works the same.
    RegisterTraceGuidsA(traceControlCallback, nullptr, &TRACE_CONTROL_GUID, 1, gTraceGuidRegistration,
                        nullptr, nullptr, &gTraceRegistrationHandle);
}

void unregisterTraceProvider() noexcept
{
    if (gTraceRegistrationHandle != 0)
    {
        UnregisterTraceGuids(gTraceRegistrationHandle);
        gTraceRegistrationHandle = 0;
    }
}

/// The log outputs are objects of this library, but the logging framework
/// that calls them is a library of its own, which stays loaded when this one
/// is unloaded and destroys what its loggers hold only at the process's
/// exit: the outputs must leave its loggers while their code is still here.
/// The lines logged after this are dropped.
void dropLogOutputs() noexcept
{
    try
    {
        Logger::setChannels(kestrova::LogChannels::NONE);
    }
    catch (...)
    {
        // Nothing is left to report it to.
    }
}

const char* reasonName(DWORD reason)
{
    switch (reason)
    {
    case DLL_PROCESS_ATTACH:
        return "DLL_PROCESS_ATTACH";
    case DLL_PROCESS_DETACH:
        return "DLL_PROCESS_DETACH";
    case DLL_THREAD_ATTACH:
        return "DLL_THREAD_ATTACH";
    case DLL_THREAD_DETACH:
        return "DLL_THREAD_DETACH";
    default:
        return "unknown reason";
    }
}

/// What the entry function does for a reason, besides its log lines.
void onReason(HINSTANCE instance, DWORD reason) noexcept
{
    switch (reason)
    {
    case DLL_PROCESS_ATTACH:
        registerTraceProvider();
        gModuleInstance = instance;
        // The loader stops calling for every thread that starts and ends.
        DisableThreadLibraryCalls(instance);
        break;
    case DLL_PROCESS_DETACH:
        unregisterTraceProvider();
        dropLogOutputs();
        break;
    default:
        break;
    }
}

} // namespace

extern "C" const UMDF_VERSION_DATA Microsoft_WDF_UMDF_Version = {UMDF_VERSION_MAJOR, UMDF_VERSION_MINOR,
                                                                  nullptr};

extern "C" BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    // Before anything logs, once per process: configure() marks the process
    // configured whatever happens inside, and never throws.
    try
    {
        Configurator* configurator = Configurator::instance();
        if (!configurator->isConfigured())
            configurator->configure();
    }
    catch (...)
    {
        // Only the configurator's creation can fail: the driver runs with
        // the logging defaults then.
    }

    try
    {
        const Logger logger(DRIVER_LOGGER_NAME);
        // The quiet form of the trace scope: a failing log output drops its lines.
        kestrova::FunctionTracer tracer(kestrova::FunctionTracer::InDestructor{}, logger, KS_HERE,
                                        "DllMain");
        logQuietly(logger, KS_HERE, "reason code: 0x" + hex(reason), kestrova::PRIO_DEBUG);
        logQuietly(logger, KS_HERE, reasonName(reason), kestrova::PRIO_DEBUG);
        onReason(instance, reason);
    }
    catch (...)
    {
        // Only building the logger or a line's text can fail, before the
        // steps ran: they run without their lines.
        onReason(instance, reason);
    }
    return gDriverModule.DllMain(reason, reserved);
}

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object)
{
    return gDriverModule.DllGetClassObject(clsid, riid, object);
}
