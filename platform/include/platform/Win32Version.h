#pragma once

// Version records of programs and libraries. A program or shared library
// built with ks_version_record() (cmake/KsVersionRecord.cmake) carries the
// product's version in its section ".ksversion"; these calls read it into a
// version block and answer queries of its string table "040904b0":
// "\StringFileInfo\040904b0\ProductVersion" and "...\FileVersion".
//
// A file name with a slash is used as given. A bare name is looked up as the
// platform names its libraries: "x.dll" is "libx.so", "x.exe" is "x", in the
// running program's directory, then in each directory of LD_LIBRARY_PATH,
// then in /usr/local/lib, /usr/lib and /lib.

#include <platform/Win32Error.h>
#include <platform/Win32Types.h>

using PUINT = UINT*;

/// The size in bytes of the file's version block; 0 with the last error set
/// on failure: ERROR_INVALID_PARAMETER for a null name, ERROR_FILE_NOT_FOUND
/// when no file is found, ERROR_BAD_FORMAT for a file that is no well-formed
/// ELF file or whose record is damaged, ERROR_RESOURCE_TYPE_NOT_FOUND for a
/// file without a record. handle, when given, is set to 0.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);

/// Fills data with the file's version block: ERROR_INSUFFICIENT_BUFFER when
/// length is smaller than GetFileVersionInfoSizeW reported,
/// ERROR_INVALID_PARAMETER for data that is null or not aligned for wide
/// characters (an allocation always is), else the failures of that call.
/// handle is ignored.
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, LPVOID data);

/// Finds a value in a version block: *buffer points to the zero-terminated
/// wide text inside the block, *length is its number of characters with the
/// terminating zero. Keys are matched without regard to case. Fails with
/// ERROR_INVALID_PARAMETER for a null argument or a block that
/// GetFileVersionInfoW did not fill, ERROR_RESOURCE_TYPE_NOT_FOUND for
/// another kind of query than "\StringFileInfo\<table>\<name>",
/// ERROR_RESOURCE_NAME_NOT_FOUND when the block has no such value.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT length);
