#pragma once

// Named pipes over abstract Unix stream sockets, so that no file is left
// behind. Pipes are synchronous and byte-type; the server end is made with
// CreateNamedPipeW and waits for its client with ConnectNamedPipe, the client
// end is opened with CreateFileA or CreateFileW of "\\.\pipe\name"
// (Win32File.h). Both ends use ReadFile, WriteFile, FlushFileBuffers and
// CloseHandle. Pipe names are case-insensitive, so a narrow and a wide name
// of the same ASCII text name the same pipe.
//
// A server instance exists from CreateNamedPipeW until CloseHandle. It waits
// for a client until one opens the pipe (before or during ConnectNamedPipe)
// and then serves that client alone. A client's open succeeds only while an
// instance waits; otherwise it fails with ERROR_PIPE_BUSY when the pipe has a
// server, ERROR_FILE_NOT_FOUND when it has none. All instances of one name
// belong to one process: another process's CreateNamedPipeW of that name
// fails (ERROR_ACCESS_DENIED with FILE_FLAG_FIRST_PIPE_INSTANCE, else
// ERROR_PIPE_BUSY) until the last instance is closed.
//
// A write to an end whose peer has gone fails with ERROR_NO_DATA and never
// raises SIGPIPE; a read finds ERROR_BROKEN_PIPE once the peer has gone and
// everything it wrote was read.
//
// Socket names are "<prefix>pipe/<name>" for the waiting instances and
// "<prefix>lock/<name>" for the server's claim on the name, with the name in
// lower case. The prefix is "kestrova/", or the value of the environment
// variable KESTROVA_PIPE_PREFIX, or what a test sets
// (platform/testing/PipeNamespace.h), so that parallel tests never meet.

#include <platform/Win32File.h>
#include <platform/Win32Types.h>

#include <optional>
#include <string>

// Open modes.
constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;

// Pipe modes. Only byte type, byte read mode and blocking calls are offered.
constexpr DWORD PIPE_WAIT = 0x00000000;
constexpr DWORD PIPE_NOWAIT = 0x00000001;
constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
constexpr DWORD PIPE_ACCEPT_REMOTE_CLIENTS = 0x00000000;
constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;

constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

/// Creates a server instance. The access of the open mode decides which of
/// ReadFile and WriteFile the instance serves. Buffer sizes and the default
/// time-out are accepted and ignored. The security descriptor, when given,
/// must come from ConvertStringSecurityDescriptorToSecurityDescriptorW
/// (else ERROR_INVALID_SECURITY_DESCR); its text is kept with the instance.
/// Fails with ERROR_INVALID_NAME for a name that is not "\\.\pipe\" and up to
/// 247 characters without a backslash, ERROR_INVALID_PARAMETER for message
/// mode, PIPE_NOWAIT, FILE_FLAG_OVERLAPPED or an instance count outside 1 to
/// 255, ERROR_ACCESS_DENIED for FILE_FLAG_FIRST_PIPE_INSTANCE while an
/// instance of the name exists, ERROR_PIPE_BUSY when the name's instances are
/// all made (the count given by the first instance) or belong to another
/// process.
HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                        LPSECURITY_ATTRIBUTES securityAttributes);

/// Waits, without limit, until a client opens the pipe: TRUE. When a client
/// had opened it before the call, FALSE with ERROR_PIPE_CONNECTED: it is
/// connected all the same. FALSE with ERROR_OPERATION_ABORTED when another
/// thread closes the handle during the wait. Only synchronous calls: a
/// non-null overlapped record fails with ERROR_INVALID_PARAMETER.
BOOL ConnectNamedPipe(HANDLE namedPipe, LPOVERLAPPED overlapped);

namespace platform {

/// The environment variable whose value replaces the default prefix of the
/// pipes' socket names.
constexpr const char* PIPE_PREFIX_VARIABLE = "KESTROVA_PIPE_PREFIX";
constexpr const char* DEFAULT_PIPE_PREFIX = "kestrova/";

/// FlushFileBuffers on a pipe end returns once the peer has read everything
/// written to it, or fails with ERROR_TIMEOUT after this many milliseconds,
/// so that a peer that never reads cannot stall the writer. A peer that
/// closes without reading discards the bytes, and the flush returns TRUE.
constexpr DWORD PIPE_FLUSH_LIMIT_MS = 1000;

/// The prefix in force for the socket names of pipes.
std::string pipeNamePrefix();

/// The security descriptor text kept with a server instance; nullopt for a
/// handle that is no server instance or an instance made without one.
std::optional<std::string> pipeSecurityText(HANDLE namedPipe);

} // namespace platform
