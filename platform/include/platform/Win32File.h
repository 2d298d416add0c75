#pragma once

// Win32 file access over Linux files. Paths are drive paths resolved
// through the drive table ("E:\.sdxV4\.ksmstrxV4.sdx", see Drives.h) or host
// paths, which are taken as they are. The share mode is honoured among the
// handles of this process and, through advisory locks, against other
// processes that use this layer. A medium hook registered for a drive root
// (MediumHook.h) sees every open, read, write, close and delete below it.
// "\\.\pipe\name" opens the client end of a named pipe (Win32Pipe.h), and
// ReadFile, WriteFile, FlushFileBuffers and CloseHandle serve pipe handles
// as well.

#include <platform/Win32Error.h>
#include <platform/Win32Types.h>

// Access rights.
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_EXECUTE = 0x20000000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD FILE_READ_ATTRIBUTES = 0x00000080;

// Share modes.
constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

// Creation dispositions.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// Attributes and flags.
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;   // refused: synchronous I/O only

// Move methods of SetFilePointer.
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// Device control of a volume handle ("\\.\E:"): TRUE while the drive's
// medium is present.
constexpr DWORD IOCTL_STORAGE_CHECK_VERIFY2 = 0x002D0800;

struct SECURITY_ATTRIBUTES
{
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

/// Only synchronous I/O is offered: every call that takes an OVERLAPPED
/// refuses a non-null one with ERROR_INVALID_PARAMETER.
struct OVERLAPPED
{
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

/// Opens or creates a file. FILE_FLAG_NO_BUFFERING opens it for direct I/O
/// (O_DIRECT) and FILE_FLAG_WRITE_THROUGH for synchronous writes (O_SYNC);
/// a file system that refuses direct I/O is opened with O_SYNC alone, and
/// the first such open logs one Warning on "kestrova.platform.Win32File".
/// With FILE_FLAG_NO_BUFFERING every buffer address, length and position
/// must be a multiple of 512, else the transfer fails with
/// ERROR_INVALID_PARAMETER. A held file fails the open with
/// ERROR_SHARING_VIOLATION; CREATE_ALWAYS truncates only once it holds the
/// file. On success the last error is ERROR_ALREADY_EXISTS when CREATE_ALWAYS
/// or OPEN_ALWAYS found the file, else ERROR_SUCCESS.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
/// As CreateFileA; the name is converted to UTF-8.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

/// Reads at the handle's position; a read at or past the end is a success
/// with fewer (or no) bytes.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD numberOfBytesToRead,
              LPDWORD numberOfBytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD numberOfBytesToWrite,
               LPDWORD numberOfBytesWritten, LPOVERLAPPED overlapped);

/// Without distanceToMoveHigh the distance is a signed 32-bit value and the
/// new position must fit in 32 bits. Returns the low 32 bits of the new
/// position and sets the last error to ERROR_SUCCESS, or fails with
/// INVALID_SET_FILE_POINTER (ERROR_NEGATIVE_SEEK for a position before the
/// start).
DWORD SetFilePointer(HANDLE file, LONG distanceToMove, PLONG distanceToMoveHigh,
                     DWORD moveMethod);
/// The low 32 bits of the size (the high ones through fileSizeHigh); on
/// success the last error is ERROR_SUCCESS, so that a size whose low part is
/// INVALID_FILE_SIZE can be told from a failure.
DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh);
BOOL FlushFileBuffers(HANDLE file);
BOOL CloseHandle(HANDLE object);

/// Deletes a file; ERROR_SHARING_VIOLATION while a handle holds it without
/// FILE_SHARE_DELETE, ERROR_ACCESS_DENIED for a directory.
BOOL DeleteFileA(LPCSTR fileName);
BOOL DeleteFileW(LPCWSTR fileName);

/// FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_READONLY or FILE_ATTRIBUTE_NORMAL;
/// INVALID_FILE_ATTRIBUTES with the last error set on failure.
DWORD GetFileAttributesA(LPCSTR fileName);
DWORD GetFileAttributesW(LPCWSTR fileName);

/// Only IOCTL_STORAGE_CHECK_VERIFY2 on a volume handle is served.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     LPOVERLAPPED overlapped);

namespace platform {

/// The Win32 error code for an errno value of a file operation.
DWORD win32ErrorFromErrno(int error);

/// The sector size to which unbuffered transfers are held.
constexpr DWORD UNBUFFERED_ALIGNMENT = 512;

} // namespace platform
