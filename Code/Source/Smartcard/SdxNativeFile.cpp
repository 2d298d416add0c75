#include <Smartcard/SdxNativeFile.h>

#include <kestrova/ErrNo.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/Logger.h>
#include <kestrova/ThrowLogged.h>

#include <platform/Drives.h>
#include <platform/Win32Error.h>
#include <platform/Win32Time.h>

#include <Poco/File.h>

#include <cstdint>
#include <cstdio>
#include <limits>

namespace kestrova::Smartcard::SdxNativeFile {

namespace {

const char* const LOGGER_NAME = "kestrova.Smartcard.NativeFile.Win32";

std::string errNoText()
{
    return ErrNo::lastError().toString();
}

std::string handleHex(SDXHANDLE handle)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle)));
    return text;
}

// Both open forms: CreateFileA for exclusive, unbuffered, written-through
// access, tried again while the medium answers not ready.
SDXHANDLE openWithTries(const Logger& logger, const std::string& path, DWORD disposition)
{
    DWORD sleepMs = FIRST_NOT_READY_SLEEP_MS;
    for (int tries = 1;; ++tries)
    {
        const SDXHANDLE handle =
            CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                        FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING, nullptr);
        const ErrNo error = ErrNo::lastError();
        if (handle == SDXINVALIDHANDLE && error.getCode() == ERROR_NOT_READY)
        {
            Sleep(sleepMs);
            sleepMs *= 2;
            if (tries >= MAX_OPEN_TRIES)
                throwLogged<OpenError>(logger, KS_HERE,
                                       "open timeout error (" + error.toString() + ")");
            continue;
        }
        if (!valid_handle(handle))
            throwLogged<OpenError>(logger, KS_HERE, "open error (" + error.toString() + ")");
        if (logger.is(PRIO_DEBUG))
            logger.log(KS_HERE, "tried " + std::to_string(tries) + " times", PRIO_DEBUG);
        logger.traceReturn(KS_HERE, "SDXHANDLE", "file", handleHex(handle));
        return handle;
    }
}

} // namespace

SDXHANDLE open_create_truncate_throws(const std::string& path)
{
    const Logger logger(LOGGER_NAME);
    FunctionTracer tracer(logger, KS_HERE,
                          "kestrova::Smartcard::SdxNativeFile::open_create_truncate_throws");
    return openWithTries(logger, path, CREATE_ALWAYS);
}

SDXHANDLE open_open_existing_throws(const std::string& path)
{
    const Logger logger(LOGGER_NAME);
    FunctionTracer tracer(logger, KS_HERE,
                          "kestrova::Smartcard::SdxNativeFile::open_open_existing_throws");
    // A card path is looked at through the drive table: a drive that is not
    // there or has no medium holds no file.
    const auto hostPath = platform::hostPath(path);
    if (!hostPath || !Poco::File(*hostPath).exists())
        throwLogged<OpenError>(logger, KS_HERE, "open error ( 'file does not exist' )");
    return openWithTries(logger, path, OPEN_EXISTING);
}

bool valid_handle(SDXHANDLE handle)
{
    const Logger logger(LOGGER_NAME);
    FunctionTracer tracer(logger, KS_HERE, "kestrova::Smartcard::SdxNativeFile::valid_handle");
    const bool valid = handle != SDXINVALIDHANDLE;
    logger.traceReturn(KS_HERE, "bool", "fd != SDXINVALIDHANDLE", valid);
    return valid;
}

void close_nothrow(SDXHANDLE handle)
{
    const Logger logger(LOGGER_NAME);
    FunctionTracer tracer(logger, KS_HERE, "kestrova::Smartcard::SdxNativeFile::close_nothrow");
    // Nothing to be done about a handle that does not close.
    CloseHandle(handle);
}

std::size_t size_throws(SDXHANDLE handle)
{
    const Logger logger(LOGGER_NAME);
    FunctionTracer tracer(logger, KS_HERE, "kestrova::Smartcard::SdxNativeFile::size_throws");
    DWORD high = 0;
    const DWORD low = GetFileSize(handle, &high);
    const ErrNo error = ErrNo::lastError();
    // A size whose low part is all ones is no failure while the error is 0.
    if (low == INVALID_FILE_SIZE && error.getCode() != ERROR_SUCCESS)
        throwLogged<GetSizeError>(logger, KS_HERE,
                                  "getting file size error (" + error.toString() + ")");
    const std::size_t size = (static_cast<std::size_t>(high) << 32) | low;
    logger.traceReturn(KS_HERE, "std::size_t", "size", size);
    return size;
}

void lseek_begin_throws(SDXHANDLE handle, std::size_t position)
{
    const Logger logger(LOGGER_NAME);
    FunctionTracer tracer(logger, KS_HERE,
                          "kestrova::Smartcard::SdxNativeFile::lseek_begin_throws");
    // The distance is a signed 32-bit value. A position of 4 GiB or more is
    // refused here rather than cut to its low 32 bits, which would move the
    // pointer somewhere the caller never asked for.
    if (position > std::numeric_limits<std::uint32_t>::max())
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        throwLogged<SeekError>(logger, KS_HERE, "seek error (" + errNoText() + ")");
    }
    const auto distance = static_cast<LONG>(static_cast<std::uint32_t>(position));
    if (SetFilePointer(handle, distance, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
        throwLogged<SeekError>(logger, KS_HERE, "seek error (" + errNoText() + ")");
}

void write_throws(SDXHANDLE handle, const void* buffer, std::size_t length)
{
    const Logger logger(LOGGER_NAME);
    FunctionTracer tracer(logger, KS_HERE, "kestrova::Smartcard::SdxNativeFile::write_throws");
    // A count that does not fit the call is refused before a byte is written.
    if (length > std::numeric_limits<DWORD>::max())
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        throwLogged<WriteError>(logger, KS_HERE, "write error (" + errNoText() + ")");
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(handle, buffer, static_cast<DWORD>(length), &written, nullptr);
    if (!ok || written != length)
        throwLogged<WriteError>(logger, KS_HERE, "write error (" + errNoText() + ")");
}

void read_throws(SDXHANDLE handle, void* buffer, std::size_t length)
{
    const Logger logger(LOGGER_NAME);
    FunctionTracer tracer(logger, KS_HERE, "kestrova::Smartcard::SdxNativeFile::read_throws");
    if (length > std::numeric_limits<DWORD>::max())
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        throwLogged<ReadError>(logger, KS_HERE, "read error (" + errNoText() + ")");
    }
    DWORD read = 0;
    const BOOL ok = ReadFile(handle, buffer, static_cast<DWORD>(length), &read, nullptr);
    if (!ok || read != length)
        throwLogged<ReadError>(logger, KS_HERE, "read error (" + errNoText() + ")");
}

void deleteFile_throws(const std::string& path)
{
    const Logger logger(LOGGER_NAME);
    FunctionTracer tracer(logger, KS_HERE,
                          "kestrova::Smartcard::SdxNativeFile::deleteFile_throws");
    if (!DeleteFileA(path.c_str()))
        throwLogged<DeleteError>(logger, KS_HERE, "delete error (" + errNoText() + ")");
}

} // namespace kestrova::Smartcard::SdxNativeFile
