#pragma once

// Test control: the record of event-tracing registrations, and a trace
// controller that calls a registered provider's control callback.

#include <platform/EventTrace.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

/// One call of RegisterTraceGuidsA, as it was given.
struct TraceRegistration
{
    TRACEHANDLE handle = 0;
    WMIDPREQUEST callback = nullptr;
    PVOID context = nullptr;
    GUID controlGuid{};
    std::vector<GUID> traceGuids;
    std::optional<std::string> mofImagePath;
    std::optional<std::string> mofResourceName;
    bool registered = false;   // false once UnregisterTraceGuids ended it
};

/// Every registration of the process so far, in order, ended ones included.
std::vector<TraceRegistration> traceRegistrations();
/// Forgets the ended registrations (a fixture's clean-up).
void forgetEndedTraceRegistrations();

/// Enables the live provider of the control GUID as a new logger session with
/// the given level and flags: its callback gets WMI_ENABLE_EVENTS and a
/// WNODE_HEADER naming the session. Returns the callback's result, nullopt
/// when no provider of that GUID is registered. The session's handle goes to
/// sessionHandle when given.
std::optional<ULONG> enableTrace(const GUID& controlGuid, UCHAR level, ULONG flags,
                                 TRACEHANDLE* sessionHandle = nullptr);
/// WMI_DISABLE_EVENTS for the session that enabled the provider last; the
/// session ends after the call.
std::optional<ULONG> disableTrace(const GUID& controlGuid);
/// Any other request code, with the header of the enabling session (or of
/// none).
std::optional<ULONG> sendTraceRequest(const GUID& controlGuid, WMIDPREQUESTCODE code);

} // namespace platform::testing
