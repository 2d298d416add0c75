#include <platform/EventTrace.h>
#include <platform/testing/TraceController.h>

#include <map>
#include <mutex>
#include <optional>

static_assert(sizeof(WNODE_HEADER) == 48, "WNODE_HEADER keeps the platform's layout");

namespace {

using platform::testing::TraceRegistration;

struct Session
{
    UCHAR level = 0;
    ULONG flags = 0;
};

// Registrations and the sessions of the test's controller, under one lock.
// Callbacks are called without it, so that they can ask for their session.
struct Tracing
{
    std::mutex mutex;
    std::vector<TraceRegistration> registrations;
    std::map<TRACEHANDLE, Session> sessions;
    std::map<TRACEHANDLE, TRACEHANDLE> enabledBy;   // registration -> its session
    TRACEHANDLE nextRegistration = 0x7100;
    TRACEHANDLE nextSession = 0x5E00;
};

Tracing& tracing()
{
    // Never destroyed, like the platform's other tables: a driver library
    // unregisters at its detach, which may come while the process ends.
    static Tracing* const instance = new Tracing;
    return *instance;
}

// Caller holds the lock.
TraceRegistration* liveRegistration(Tracing& t, const GUID& controlGuid)
{
    for (auto it = t.registrations.rbegin(); it != t.registrations.rend(); ++it)
        if (it->registered && it->controlGuid == controlGuid)
            return &*it;
    return nullptr;
}

// The settings of the session, for the calls that read them: the last
// error is ERROR_SUCCESS when the session exists, ERROR_INVALID_HANDLE when
// it does not.
bool findSession(TRACEHANDLE traceHandle, Session& session)
{
    Tracing& t = tracing();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto found = t.sessions.find(traceHandle);
    if (found == t.sessions.end())
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    SetLastError(ERROR_SUCCESS);
    session = found->second;
    return true;
}

struct EnabledProvider
{
    TraceRegistration provider;
    TRACEHANDLE session = 0;   // 0 while no session enables it
};

// A copy of the live provider of the control GUID and the session that
// enabled it last; nullopt when no provider of that GUID is registered.
std::optional<EnabledProvider> enabledProvider(const GUID& controlGuid)
{
    Tracing& t = tracing();
    std::lock_guard<std::mutex> lock(t.mutex);
    const TraceRegistration* live = liveRegistration(t, controlGuid);
    if (live == nullptr)
        return std::nullopt;
    EnabledProvider enabled{*live};
    const auto session = t.enabledBy.find(live->handle);
    if (session != t.enabledBy.end())
        enabled.session = session->second;
    return enabled;
}

ULONG callProvider(const TraceRegistration& provider, WMIDPREQUESTCODE code, TRACEHANDLE session)
{
    WNODE_HEADER header{};
    header.BufferSize = sizeof header;
    header.HistoricalContext = session;
    header.Guid = provider.controlGuid;
    header.Flags = WNODE_FLAG_TRACED_GUID;
    ULONG size = sizeof header;
    return provider.callback(code, provider.context, &size, &header);
}

} // namespace

ULONG RegisterTraceGuidsA(WMIDPREQUEST requestAddress, PVOID requestContext, LPCGUID controlGuid,
                          ULONG guidCount, PTRACE_GUID_REGISTRATION traceGuidReg,
                          LPCSTR mofImagePath, LPCSTR mofResourceName,
                          PTRACEHANDLE registrationHandle)
{
    if (requestAddress == nullptr || controlGuid == nullptr || registrationHandle == nullptr ||
        (guidCount > 0 && traceGuidReg == nullptr))
        return ERROR_INVALID_PARAMETER;
    for (ULONG i = 0; i < guidCount; ++i)
        if (traceGuidReg[i].Guid == nullptr)
            return ERROR_INVALID_PARAMETER;

    TraceRegistration record;
    record.callback = requestAddress;
    record.context = requestContext;
    record.controlGuid = *controlGuid;
    for (ULONG i = 0; i < guidCount; ++i)
        record.traceGuids.push_back(*traceGuidReg[i].Guid);
    if (mofImagePath != nullptr)
        record.mofImagePath = mofImagePath;
    if (mofResourceName != nullptr)
        record.mofResourceName = mofResourceName;
    record.registered = true;

    Tracing& t = tracing();
    std::lock_guard<std::mutex> lock(t.mutex);
    record.handle = t.nextRegistration;
    t.nextRegistration += 0x10;
    for (ULONG i = 0; i < guidCount; ++i)
        traceGuidReg[i].RegHandle = reinterpret_cast<HANDLE>(record.handle + 1 + i);
    *registrationHandle = record.handle;
    t.registrations.push_back(std::move(record));
    return ERROR_SUCCESS;
}

ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle)
{
    Tracing& t = tracing();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (TraceRegistration& registration : t.registrations)
        if (registration.registered && registration.handle == registrationHandle)
        {
            registration.registered = false;
            const auto enabled = t.enabledBy.find(registrationHandle);
            if (enabled != t.enabledBy.end())
            {
                t.sessions.erase(enabled->second);
                t.enabledBy.erase(enabled);
            }
            return ERROR_SUCCESS;
        }
    return ERROR_INVALID_HANDLE;
}

TRACEHANDLE GetTraceLoggerHandle(PVOID buffer)
{
    if (buffer == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_TRACE_HANDLE;
    }
    return static_cast<const WNODE_HEADER*>(buffer)->HistoricalContext;
}

UCHAR GetTraceEnableLevel(TRACEHANDLE traceHandle)
{
    Session session;
    return findSession(traceHandle, session) ? session.level : 0;
}

ULONG GetTraceEnableFlags(TRACEHANDLE traceHandle)
{
    Session session;
    return findSession(traceHandle, session) ? session.flags : 0;
}

namespace platform::testing {

std::vector<TraceRegistration> traceRegistrations()
{
    Tracing& t = tracing();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.registrations;
}

void forgetEndedTraceRegistrations()
{
    Tracing& t = tracing();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::vector<TraceRegistration> live;
    for (TraceRegistration& registration : t.registrations)
        if (registration.registered)
            live.push_back(std::move(registration));
    t.registrations = std::move(live);
}

std::optional<ULONG> enableTrace(const GUID& controlGuid, UCHAR level, ULONG flags,
                                 TRACEHANDLE* sessionHandle)
{
    TraceRegistration provider;
    TRACEHANDLE session = 0;
    {
        Tracing& t = tracing();
        std::lock_guard<std::mutex> lock(t.mutex);
        const TraceRegistration* live = liveRegistration(t, controlGuid);
        if (live == nullptr)
            return std::nullopt;
        provider = *live;
        session = t.nextSession++;
        t.sessions[session] = Session{level, flags};
        t.enabledBy[provider.handle] = session;
    }
    if (sessionHandle != nullptr)
        *sessionHandle = session;
    return callProvider(provider, WMI_ENABLE_EVENTS, session);
}

std::optional<ULONG> disableTrace(const GUID& controlGuid)
{
    const std::optional<EnabledProvider> enabled = enabledProvider(controlGuid);
    if (!enabled)
        return std::nullopt;
    const ULONG result = callProvider(enabled->provider, WMI_DISABLE_EVENTS, enabled->session);
    Tracing& t = tracing();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.sessions.erase(enabled->session);
    t.enabledBy.erase(enabled->provider.handle);
    return result;
}

std::optional<ULONG> sendTraceRequest(const GUID& controlGuid, WMIDPREQUESTCODE code)
{
    const std::optional<EnabledProvider> enabled = enabledProvider(controlGuid);
    if (!enabled)
        return std::nullopt;
    return callProvider(enabled->provider, code, enabled->session);
}

} // namespace platform::testing
