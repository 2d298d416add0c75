#pragma once

// Unbuffered, written-through access to the card's exchange file: one Win32
// file call per operation, every failure thrown as an exception of its own.
// No state is kept between calls; one handle is used by one thread at a time.

#include <platform/Win32File.h>
#include <platform/Win32Types.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace kestrova::Smartcard {

using SDXHANDLE = HANDLE;
inline const SDXHANDLE SDXINVALIDHANDLE = INVALID_HANDLE_VALUE;

namespace SdxNativeFile {

// The native failures lie outside the library's exception hierarchy: a
// catch of kestrova::Exception lets them pass, one of std::exception does not.
class NativeFileException : public std::runtime_error
{
public:
    explicit NativeFileException(const std::string& message) : std::runtime_error(message) {}
    NativeFileException(const NativeFileException& other) = default;
    static const char* name() { return "NativeFileException"; }
};

#define KS_DECLARE_NATIVE_FILE_EXCEPTION(Class)                                  \
    class Class : public NativeFileException                                     \
    {                                                                            \
    public:                                                                      \
        explicit Class(const std::string& message) : NativeFileException(message) {} \
        Class(const Class& other) = default;                                     \
        static const char* name() { return #Class; }                             \
    }

KS_DECLARE_NATIVE_FILE_EXCEPTION(OpenError);
KS_DECLARE_NATIVE_FILE_EXCEPTION(GetSizeError);
KS_DECLARE_NATIVE_FILE_EXCEPTION(SeekError);
KS_DECLARE_NATIVE_FILE_EXCEPTION(WriteError);
KS_DECLARE_NATIVE_FILE_EXCEPTION(ReadError);
KS_DECLARE_NATIVE_FILE_EXCEPTION(DeleteError);

#undef KS_DECLARE_NATIVE_FILE_EXCEPTION

/// Tries of an open on a medium that answers not ready, and the first sleep
/// after such a try; each further sleep doubles (31,500 ms in all).
constexpr int MAX_OPEN_TRIES = 6;
constexpr DWORD FIRST_NOT_READY_SLEEP_MS = 500;

/// Creates the file, or truncates it once it is held. OpenError.
SDXHANDLE open_create_truncate_throws(const std::string& path);
/// Opens the existing file; OpenError "open error ( 'file does not exist' )"
/// at once when it is missing.
SDXHANDLE open_open_existing_throws(const std::string& path);
bool valid_handle(SDXHANDLE handle);
void close_nothrow(SDXHANDLE handle);
/// GetSizeError.
std::size_t size_throws(SDXHANDLE handle);
/// SeekError, also for every position from 2,147,483,648 on.
void lseek_begin_throws(SDXHANDLE handle, std::size_t position);
/// WriteError when the call fails or writes less than length.
void write_throws(SDXHANDLE handle, const void* buffer, std::size_t length);
/// ReadError when the call fails or reads less than length.
void read_throws(SDXHANDLE handle, void* buffer, std::size_t length);
/// DeleteError.
void deleteFile_throws(const std::string& path);

} // namespace SdxNativeFile
} // namespace kestrova::Smartcard
