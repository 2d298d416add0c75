#include <platform/Win32Error.h>
#include <platform/Win32ErrorText.h>

#include <cstdlib>
#include <cstring>

namespace {

struct ErrorText
{
    DWORD code;
    const char* text;
};

// Our own wording, one line per code.
constexpr ErrorText TEXTS[] = {
    {ERROR_SUCCESS, "The operation succeeded."},
    {ERROR_INVALID_FUNCTION, "The function is not valid for this object."},
    {ERROR_FILE_NOT_FOUND, "The file does not exist."},
    {ERROR_PATH_NOT_FOUND, "The path does not exist."},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many files are open."},
    {ERROR_ACCESS_DENIED, "Access was refused."},
    {ERROR_INVALID_HANDLE, "The handle is not valid."},
    {ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory for this operation."},
    {ERROR_INVALID_DATA, "The data is not valid."},
    {ERROR_INVALID_DRIVE, "The drive does not exist."},
    {ERROR_WRITE_PROTECT, "The medium is write-protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_CRC, "The data failed its cyclic redundancy check."},
    {ERROR_SEEK, "The drive could not find the requested position on the medium."},
    {ERROR_WRITE_FAULT, "The device failed to write."},
    {ERROR_READ_FAULT, "The device failed to read."},
    {ERROR_GEN_FAILURE, "A device attached to the system failed."},
    {ERROR_SHARING_VIOLATION, "The file is in use by another process."},
    {ERROR_LOCK_VIOLATION, "Part of the file is locked by another process."},
    {ERROR_HANDLE_EOF, "The end of the file was reached."},
    {ERROR_HANDLE_DISK_FULL, "The disk has no space left."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file already exists."},
    {ERROR_INVALID_PARAMETER, "A parameter is not valid."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "The disk has not enough space left."},
    {ERROR_INSUFFICIENT_BUFFER, "The buffer is too small for the data."},
    {ERROR_INVALID_NAME, "The file name, directory name or volume label is not valid."},
    {ERROR_NEGATIVE_SEEK, "The file position would lie before the start of the file."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_ALREADY_EXISTS, "The file cannot be created because it already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The file name or extension is too long."},
    {ERROR_PIPE_BUSY, "All instances of the pipe are busy."},
    {ERROR_NO_DATA, "The pipe is being closed."},
    {ERROR_PIPE_NOT_CONNECTED, "No process is on the other end of the pipe."},
    {ERROR_NO_MORE_ITEMS, "There are no more items."},
    {ERROR_PIPE_CONNECTED, "A process is already on the other end of the pipe."},
    {ERROR_PIPE_LISTENING, "The pipe is waiting for a process to open the other end."},
    {ERROR_MR_MID_NOT_FOUND, "There is no message text for this code."},
    {ERROR_OPERATION_ABORTED, "The operation was aborted."},
    {ERROR_IO_PENDING, "The operation is still in progress."},
    {ERROR_NOACCESS, "The memory location cannot be accessed."},
    {ERROR_MEDIA_CHANGED, "The medium in the drive has changed."},
    {ERROR_NO_MEDIA_IN_DRIVE, "There is no medium in the drive."},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
    {ERROR_CANCELLED, "The operation was cancelled by the user."},
    {ERROR_UNKNOWN_REVISION, "The revision level is unknown."},
    {ERROR_INVALID_SECURITY_DESCR, "The security descriptor is not valid."},
    {ERROR_TIMEOUT, "The operation returned because its time limit expired."},
    {ERROR_RESOURCE_DATA_NOT_FOUND, "The file holds no resource data."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, "The file holds no resource of this type."},
    {ERROR_RESOURCE_NAME_NOT_FOUND, "The file holds no resource of this name."},
};

const char* findText(DWORD code)
{
    for (const ErrorText& entry : TEXTS)
        if (entry.code == code)
            return entry.text;
    return nullptr;
}

} // namespace

DWORD FormatMessageA(DWORD flags, LPCVOID /*source*/, DWORD messageId, DWORD /*languageId*/,
                     LPSTR buffer, DWORD size, void* /*arguments*/)
{
    const DWORD unsupported =
        FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY;
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & unsupported) != 0 || buffer == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* text = findText(messageId);
    if (text == nullptr)
    {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    const std::size_t length = std::strlen(text);
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER)
    {
        auto* copy = static_cast<char*>(std::malloc(length + 1));
        if (copy == nullptr)
        {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(copy, text, length + 1);
        *reinterpret_cast<LPSTR*>(buffer) = copy;
    }
    else
    {
        if (size < length + 1)
        {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(buffer, text, length + 1);
    }
    return static_cast<DWORD>(length);
}

HLOCAL LocalFree(HLOCAL memory)
{
    std::free(memory);
    return nullptr;
}
