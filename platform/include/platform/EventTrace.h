#pragma once

// Event-tracing registration. A provider registers its control GUID with a
// control callback, through which a trace controller enables and disables
// it. This platform has no trace sessions of its own and offers no call that
// writes a trace message: registrations are recorded, and a test plays the
// controller (platform/testing/TraceController.h).

#include <platform/Com.h>
#include <platform/Win32Error.h>
#include <platform/Win32Types.h>

#include <cstdint>

using ULONG64 = std::uint64_t;
using UCHAR = unsigned char;
using PVOID = void*;
using LPCGUID = const GUID*;
using TRACEHANDLE = ULONG64;
using PTRACEHANDLE = TRACEHANDLE*;

/// What a controller asks of a provider's control callback.
enum WMIDPREQUESTCODE
{
    WMI_GET_ALL_DATA = 0,
    WMI_GET_SINGLE_INSTANCE = 1,
    WMI_SET_SINGLE_INSTANCE = 2,
    WMI_SET_SINGLE_ITEM = 3,
    WMI_ENABLE_EVENTS = 4,
    WMI_DISABLE_EVENTS = 5,
    WMI_ENABLE_COLLECTION = 6,
    WMI_DISABLE_COLLECTION = 7,
    WMI_REGINFO = 8,
    WMI_EXECUTE_METHOD = 9,
    WMI_CAPTURE_STATE = 10,
};

/// The control callback: request code, the context given at registration,
/// the size of the buffer and the buffer, a WNODE_HEADER for enable and
/// disable. Returns a Win32 error code.
using WMIDPREQUEST = ULONG (*)(WMIDPREQUESTCODE requestCode, PVOID requestContext,
                               ULONG* bufferSize, PVOID buffer);

struct TRACE_GUID_REGISTRATION
{
    LPCGUID Guid;
    HANDLE RegHandle;   // set by the registration
};
using PTRACE_GUID_REGISTRATION = TRACE_GUID_REGISTRATION*;

/// The header of a controller's request, 48 bytes:
///   0..3    BufferSize
///   4..7    ProviderId
///   8..15   HistoricalContext: the handle of the controller's logger session
///   16..23  TimeStamp
///   24..39  Guid: the provider's control GUID
///   40..43  ClientContext
///   44..47  Flags
struct WNODE_HEADER
{
    ULONG BufferSize;
    ULONG ProviderId;
    ULONG64 HistoricalContext;
    LONGLONG TimeStamp;
    GUID Guid;
    ULONG ClientContext;
    ULONG Flags;
};

constexpr ULONG WNODE_FLAG_TRACED_GUID = 0x00020000;

/// Registers a provider. Fails with ERROR_INVALID_PARAMETER for a null
/// callback, control GUID or registration handle pointer, or for trace GUID
/// registrations that are counted but missing or lack their GUID. Sets the
/// registration handle and each trace GUID registration's RegHandle.
ULONG RegisterTraceGuidsA(WMIDPREQUEST requestAddress, PVOID requestContext, LPCGUID controlGuid,
                          ULONG guidCount, PTRACE_GUID_REGISTRATION traceGuidReg,
                          LPCSTR mofImagePath, LPCSTR mofResourceName,
                          PTRACEHANDLE registrationHandle);

/// Ends a registration; its callback is not called any more. ERROR_INVALID_HANDLE
/// for a handle that names no live registration.
ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle);

/// In the control callback: the logger session's handle from the request's
/// buffer (a WNODE_HEADER). INVALID_TRACE_HANDLE with ERROR_INVALID_PARAMETER
/// for a null buffer.
TRACEHANDLE GetTraceLoggerHandle(PVOID buffer);

/// The level and flags with which the session enabled the provider; 0 with
/// ERROR_INVALID_HANDLE for a handle that names no session.
UCHAR GetTraceEnableLevel(TRACEHANDLE traceHandle);
ULONG GetTraceEnableFlags(TRACEHANDLE traceHandle);

constexpr TRACEHANDLE INVALID_TRACE_HANDLE = ~TRACEHANDLE{0};
