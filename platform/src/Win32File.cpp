#include <platform/Drives.h>
#include <platform/HandleTable.h>
#include <platform/Win32File.h>
#include <platform/testing/DirectIo.h>

#include "PathResolution.h"
#include "PipeRouting.h"
#include "WideText.h"

#include <Poco/Logger.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace {

enum Rights : DWORD { RIGHT_READ = 1, RIGHT_WRITE = 2 };   // line up with FILE_SHARE_*

DWORD rightsOf(DWORD access)
{
    DWORD rights = 0;
    if (access & (GENERIC_READ | GENERIC_ALL))
        rights |= RIGHT_READ;
    if (access & (GENERIC_WRITE | GENERIC_ALL))
        rights |= RIGHT_WRITE;
    return rights;
}

struct OpenFile
{
    bool volume = false;
    char volumeLetter = 0;
    int fd = -1;
    std::string absolute;   // for the medium hook, looked up at each call
    DWORD rights = 0;
    DWORD share = 0;
    bool noBuffering = false;
    dev_t device = 0;
    ino_t inode = 0;

    std::mutex ioMutex;   // the file position and the transfer that uses it
    std::uint64_t position = 0;
};

// Every file handle of the process, and with it the share modes of every
// open file. Handles of other objects (pipes) live in the HandleTable.
struct Registry
{
    std::mutex mutex;
    std::map<std::uintptr_t, std::shared_ptr<OpenFile>> handles;
};

Registry& registry()
{
    // Never destroyed: the threads of a driver library, and the exit-time
    // destructors of libraries loaded after this one, may still use it
    // while the process ends.
    static Registry* const instance = new Registry;
    return *instance;
}

std::shared_ptr<OpenFile> findHandle(HANDLE handle)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == r.handles.end() ? nullptr : found->second;
}

// Caller holds the registry lock.
HANDLE addHandle(const std::shared_ptr<OpenFile>& file)
{
    const HANDLE handle = platform::HandleTable::newHandleValue();
    registry().handles.emplace(reinterpret_cast<std::uintptr_t>(handle), file);
    return handle;
}

// Caller holds the registry lock. Whether an open with these rights and
// share mode collides with the handles that hold the file already.
bool collidesWithOpenHandles(dev_t device, ino_t inode, DWORD rights, DWORD share)
{
    for (const auto& entry : registry().handles)
    {
        const OpenFile& held = *entry.second;
        if (held.volume || held.device != device || held.inode != inode)
            continue;
        if ((rights & ~held.share & 3) != 0 || (held.rights & ~share & 3) != 0)
            return true;
    }
    return false;
}

HANDLE failOpen(DWORD error)
{
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

bool parentExists(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return true;
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st{};
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ENOENT means a missing file only when the directory exists.
DWORD errorForPath(int error, const std::string& path)
{
    if (error == ENOENT && !parentExists(path))
        return ERROR_PATH_NOT_FOUND;
    return platform::win32ErrorFromErrno(error);
}

int openRetryingSignals(const std::string& path, int flags)
{
    int fd;
    do
        fd = ::open(path.c_str(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens as the disposition asks, telling whether the file was made.
int openWithDisposition(const std::string& path, int flags, DWORD disposition, bool& created)
{
    created = false;
    if (disposition == CREATE_NEW)
    {
        const int fd = openRetryingSignals(path, flags | O_CREAT | O_EXCL);
        created = fd >= 0;
        return fd;
    }
    if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)
        return openRetryingSignals(path, flags);
    // CREATE_ALWAYS, OPEN_ALWAYS: open what is there, else make it, and go
    // round again when another opener made it in between.
    for (;;)
    {
        int fd = openRetryingSignals(path, flags);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = openRetryingSignals(path, flags | O_CREAT | O_EXCL);
        if (fd >= 0)
        {
            created = true;
            return fd;
        }
        if (errno != EEXIST)
            return fd;
    }
}

std::atomic<bool> gDirectFallbackLogged{false};
std::atomic<bool> gDirectIoRefused{false};   // test control

// Direct I/O is switched on after the open, so that a file system without it
// costs no second create; it then stays written through (O_SYNC) only.
int enableDirectIo(int fd, const std::string& path)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (gDirectIoRefused.load())
        errno = EINVAL;
    else if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0)
        return 0;
    if (errno != EINVAL)
        return errno;
    if (!gDirectFallbackLogged.exchange(true))
        Poco::Logger::get("kestrova.platform.Win32File")
            .warning("the file system of " + path +
                     " refuses direct I/O; files are opened written through only");
    return 0;
}

// "\\.\E:": the volume of drive E.
bool isVolumeName(const std::string& name)
{
    return name.size() == 6 && name.compare(0, 4, "\\\\.\\") == 0 && name[5] == ':' &&
           std::isalpha(static_cast<unsigned char>(name[4]));
}

HANDLE openVolume(const std::string& name)
{
    if (!platform::DriveTable::get(name[4]))
        return failOpen(ERROR_FILE_NOT_FOUND);
    auto file = std::make_shared<OpenFile>();
    file->volume = true;
    file->volumeLetter = name[4];
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const HANDLE handle = addHandle(file);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HANDLE openFile(const std::string& name, DWORD access, DWORD share, DWORD disposition,
                DWORD flags)
{
    if (isVolumeName(name))
        return openVolume(name);
    if (platform::detail::isPipeName(name))
        return platform::detail::openPipeClient(name, access, disposition, flags);
    const DWORD rights = rightsOf(access);
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
        (disposition == TRUNCATE_EXISTING && (rights & RIGHT_WRITE) == 0))
        return failOpen(ERROR_INVALID_PARAMETER);

    platform::detail::ResolvedPath path;
    if (const DWORD error = platform::detail::resolvePath(name, path))
        return failOpen(error);
    const bool mayCreate = disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING;
    if (path.hook)
        if (const DWORD error = path.hook->beforeOpen(path.relative, mayCreate))
            return failOpen(error);

    int openFlags = O_CLOEXEC;
    if (rights == (RIGHT_READ | RIGHT_WRITE))
        openFlags |= O_RDWR;
    else if (rights == RIGHT_WRITE)
        openFlags |= O_WRONLY;
    else
        openFlags |= O_RDONLY;
    if (flags & FILE_FLAG_WRITE_THROUGH)
        openFlags |= O_SYNC;

    // A deleter may unlink the file between our open and our lock; then the
    // handle would hold a file that no longer has a name. Open again.
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        bool created = false;
        const int fd = openWithDisposition(path.host, openFlags, disposition, created);
        if (fd < 0)
            return failOpen(errorForPath(errno, path.host));
        struct stat st{};
        if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))
        {
            const DWORD error = S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED
                                                    : platform::win32ErrorFromErrno(errno);
            ::close(fd);
            return failOpen(error);
        }
        if (flags & FILE_FLAG_NO_BUFFERING)
            if (const int error = enableDirectIo(fd, path.host))
            {
                ::close(fd);
                return failOpen(platform::win32ErrorFromErrno(error));
            }

        auto file = std::make_shared<OpenFile>();
        file->fd = fd;
        file->absolute = path.absolute;
        file->rights = rights;
        file->share = share;
        file->noBuffering = (flags & FILE_FLAG_NO_BUFFERING) != 0;
        file->device = st.st_dev;
        file->inode = st.st_ino;

        HANDLE handle = INVALID_HANDLE_VALUE;
        {
            Registry& r = registry();
            std::lock_guard<std::mutex> lock(r.mutex);
            if (collidesWithOpenHandles(st.st_dev, st.st_ino, rights, share))
            {
                ::close(fd);
                return failOpen(ERROR_SHARING_VIOLATION);
            }
            // Other processes: an exclusive lock for share mode 0, else a
            // shared one, so that an exclusive holder keeps everyone out.
            if (rights != 0 && ::flock(fd, (share == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
            {
                const int error = errno;
                ::close(fd);
                return failOpen(error == EWOULDBLOCK ? ERROR_SHARING_VIOLATION
                                                     : platform::win32ErrorFromErrno(error));
            }
            struct stat named{};
            if (::stat(path.host.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
                named.st_ino != st.st_ino)
            {
                ::close(fd);
                continue;
            }
            handle = addHandle(file);
        }

        // Truncate only now that the file is ours: a held file keeps its data.
        if ((disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && !created &&
            ::ftruncate(fd, 0) != 0)
        {
            const DWORD error = platform::win32ErrorFromErrno(errno);
            CloseHandle(handle);
            return failOpen(error);
        }
        if (path.hook)
            path.hook->afterOpen(path.relative, created);
        const bool foundExisting =
            !created && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
        SetLastError(foundExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return handle;
    }
    return failOpen(ERROR_SHARING_VIOLATION);
}

// Checks that ReadFile and WriteFile make for a handle of the HandleTable.
DWORD checkObjectTransfer(const void* buffer, DWORD length, LPDWORD transferred,
                          LPOVERLAPPED overlapped)
{
    if (overlapped != nullptr || transferred == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (buffer == nullptr && length != 0)
        return ERROR_NOACCESS;
    return ERROR_SUCCESS;
}

// The failure of a file-only call on a handle that is not a file.
DWORD notAFile(HANDLE handle)
{
    return platform::HandleTable::find(handle) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE;
}

bool misaligned(const OpenFile& file, const void* buffer, DWORD length)
{
    constexpr DWORD sector = platform::UNBUFFERED_ALIGNMENT;
    return file.noBuffering && (reinterpret_cast<std::uintptr_t>(buffer) % sector != 0 ||
                                length % sector != 0 || file.position % sector != 0);
}

// Checks common to ReadFile and WriteFile; ERROR_SUCCESS when the transfer may go on.
DWORD checkTransfer(const std::shared_ptr<OpenFile>& file, const void* buffer, DWORD length,
                    LPDWORD transferred, LPOVERLAPPED overlapped, DWORD neededRight)
{
    if (!file)
        return ERROR_INVALID_HANDLE;
    if (overlapped != nullptr || transferred == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (file->volume)
        return ERROR_INVALID_FUNCTION;
    if ((file->rights & neededRight) == 0)
        return ERROR_ACCESS_DENIED;
    if (buffer == nullptr && length != 0)
        return ERROR_NOACCESS;
    return ERROR_SUCCESS;
}

BOOL deleteFile(const std::string& name)
{
    platform::detail::ResolvedPath path;
    if (const DWORD error = platform::detail::resolvePath(name, path))
        return fail(error);
    if (path.hook)
        if (const DWORD error = path.hook->beforeDelete(path.relative))
            return fail(error);
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        struct stat st{};
        if (::lstat(path.host.c_str(), &st) != 0)
            return fail(errorForPath(errno, path.host));
        if (S_ISDIR(st.st_mode))
            return fail(ERROR_ACCESS_DENIED);
        bool heldHere = false;
        for (const auto& entry : r.handles)
        {
            const OpenFile& held = *entry.second;
            if (held.volume || held.device != st.st_dev || held.inode != st.st_ino)
                continue;
            if ((held.share & FILE_SHARE_DELETE) == 0)
                return fail(ERROR_SHARING_VIOLATION);
            heldHere = true;
        }
        // Another process's holder shows through its lock. Our own holders
        // that share deletion lock the file too, so they skip this probe.
        int probe = -1;
        if (!heldHere && S_ISREG(st.st_mode))
        {
            probe = openRetryingSignals(path.host, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (probe >= 0 && ::flock(probe, LOCK_EX | LOCK_NB) != 0)
            {
                ::close(probe);
                return fail(ERROR_SHARING_VIOLATION);
            }
        }
        const int result = ::unlink(path.host.c_str());
        const int error = errno;
        if (probe >= 0)
            ::close(probe);
        if (result != 0)
            return fail(errorForPath(error, path.host));
    }
    if (path.hook)
        path.hook->afterDelete(path.relative);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD fileAttributes(const std::string& name)
{
    platform::detail::ResolvedPath path;
    if (const DWORD error = platform::detail::resolvePath(name, path))
    {
        SetLastError(error);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st{};
    if (::stat(path.host.c_str(), &st) != 0)
    {
        SetLastError(errorForPath(errno, path.host));
        return INVALID_FILE_ATTRIBUTES;
    }
    SetLastError(ERROR_SUCCESS);
    if (S_ISDIR(st.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return FILE_ATTRIBUTE_READONLY;
    return FILE_ATTRIBUTE_NORMAL;
}

} // namespace

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES, DWORD creationDisposition, DWORD flagsAndAttributes,
                   HANDLE)
{
    if (fileName == nullptr)
        return failOpen(ERROR_INVALID_PARAMETER);
    return openFile(fileName, desiredAccess, shareMode, creationDisposition, flagsAndAttributes);
}

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES, DWORD creationDisposition, DWORD flagsAndAttributes,
                   HANDLE)
{
    std::string name;
    if (fileName == nullptr)
        return failOpen(ERROR_INVALID_PARAMETER);
    if (!platform::detail::toUtf8(fileName, name))
        return failOpen(ERROR_INVALID_NAME);
    return openFile(name, desiredAccess, shareMode, creationDisposition, flagsAndAttributes);
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD numberOfBytesToRead,
              LPDWORD numberOfBytesRead, LPOVERLAPPED overlapped)
{
    const auto file = findHandle(handle);
    if (!file)
        if (const auto object = platform::HandleTable::find(handle))
        {
            if (const DWORD error = checkObjectTransfer(buffer, numberOfBytesToRead,
                                                        numberOfBytesRead, overlapped))
                return fail(error);
            *numberOfBytesRead = 0;
            const DWORD error = object->read(buffer, numberOfBytesToRead, *numberOfBytesRead);
            return error == ERROR_SUCCESS ? TRUE : fail(error);
        }
    if (const DWORD error = checkTransfer(file, buffer, numberOfBytesToRead, numberOfBytesRead,
                                          overlapped, RIGHT_READ))
        return fail(error);
    *numberOfBytesRead = 0;
    std::lock_guard<std::mutex> io(file->ioMutex);
    if (file->fd < 0)
        return fail(ERROR_INVALID_HANDLE);
    if (misaligned(*file, buffer, numberOfBytesToRead))
        return fail(ERROR_INVALID_PARAMETER);
    std::string relative;
    if (const auto hook = platform::detail::findMediumHook(file->absolute, relative))
        if (const DWORD error = hook->beforeRead(relative, file->position, numberOfBytesToRead))
            return fail(error);
    auto* target = static_cast<std::uint8_t*>(buffer);
    DWORD done = 0;
    while (done < numberOfBytesToRead)
    {
        const ssize_t n = ::pread(file->fd, target + done, numberOfBytesToRead - done,
                                  static_cast<off_t>(file->position + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(platform::win32ErrorFromErrno(errno));
        if (n == 0)
            break;   // end of file: a short read, not an error
        done += static_cast<DWORD>(n);
    }
    file->position += done;
    *numberOfBytesRead = done;
    return TRUE;
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD numberOfBytesToWrite,
               LPDWORD numberOfBytesWritten, LPOVERLAPPED overlapped)
{
    const auto file = findHandle(handle);
    if (!file)
        if (const auto object = platform::HandleTable::find(handle))
        {
            if (const DWORD error = checkObjectTransfer(buffer, numberOfBytesToWrite,
                                                        numberOfBytesWritten, overlapped))
                return fail(error);
            *numberOfBytesWritten = 0;
            const DWORD error = object->write(buffer, numberOfBytesToWrite, *numberOfBytesWritten);
            return error == ERROR_SUCCESS ? TRUE : fail(error);
        }
    if (const DWORD error = checkTransfer(file, buffer, numberOfBytesToWrite,
                                          numberOfBytesWritten, overlapped, RIGHT_WRITE))
        return fail(error);
    *numberOfBytesWritten = 0;
    std::lock_guard<std::mutex> io(file->ioMutex);
    if (file->fd < 0)
        return fail(ERROR_INVALID_HANDLE);
    if (misaligned(*file, buffer, numberOfBytesToWrite))
        return fail(ERROR_INVALID_PARAMETER);
    std::string relative;
    const auto hook = platform::detail::findMediumHook(file->absolute, relative);
    const std::uint64_t offset = file->position;
    if (hook)
        if (const DWORD error = hook->beforeWrite(relative, offset, numberOfBytesToWrite))
            return fail(error);
    const auto* source = static_cast<const std::uint8_t*>(buffer);
    DWORD done = 0;
    while (done < numberOfBytesToWrite)
    {
        const ssize_t n = ::pwrite(file->fd, source + done, numberOfBytesToWrite - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // What went out before the failure stays written, as on the medium.
            file->position += done;
            *numberOfBytesWritten = done;
            return fail(n < 0 ? platform::win32ErrorFromErrno(errno) : ERROR_WRITE_FAULT);
        }
        done += static_cast<DWORD>(n);
    }
    file->position += done;
    *numberOfBytesWritten = done;
    if (hook)
        hook->afterWrite(relative, offset, source, done);
    return TRUE;
}

DWORD SetFilePointer(HANDLE handle, LONG distanceToMove, PLONG distanceToMoveHigh,
                     DWORD moveMethod)
{
    const auto file = findHandle(handle);
    if (!file || file->volume)
    {
        SetLastError(file ? ERROR_INVALID_FUNCTION : notAFile(handle));
        return INVALID_SET_FILE_POINTER;
    }
    std::int64_t distance = distanceToMove;
    if (distanceToMoveHigh != nullptr)
        distance = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(*distanceToMoveHigh)) << 32) |
            static_cast<std::uint32_t>(distanceToMove));
    std::lock_guard<std::mutex> io(file->ioMutex);
    std::int64_t base = 0;
    if (moveMethod == FILE_CURRENT)
        base = static_cast<std::int64_t>(file->position);
    else if (moveMethod == FILE_END)
    {
        struct stat st{};
        if (::fstat(file->fd, &st) != 0)
        {
            SetLastError(platform::win32ErrorFromErrno(errno));
            return INVALID_SET_FILE_POINTER;
        }
        base = st.st_size;
    }
    else if (moveMethod != FILE_BEGIN)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if ((distance > 0 && base > std::numeric_limits<std::int64_t>::max() - distance))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    const std::int64_t target = base + distance;
    if (target < 0)
    {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceToMoveHigh == nullptr && target > 0xFFFFFFFFLL)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    file->position = static_cast<std::uint64_t>(target);
    if (distanceToMoveHigh != nullptr)
        *distanceToMoveHigh = static_cast<LONG>(static_cast<std::uint64_t>(target) >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(target & 0xFFFFFFFF);
}

DWORD GetFileSize(HANDLE handle, LPDWORD fileSizeHigh)
{
    const auto file = findHandle(handle);
    if (!file || file->volume)
    {
        SetLastError(file ? ERROR_INVALID_FUNCTION : notAFile(handle));
        return INVALID_FILE_SIZE;
    }
    struct stat st{};
    std::unique_lock<std::mutex> io(file->ioMutex);
    if (::fstat(file->fd, &st) != 0)
    {
        SetLastError(platform::win32ErrorFromErrno(errno));
        return INVALID_FILE_SIZE;
    }
    io.unlock();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (fileSizeHigh != nullptr)
        *fileSizeHigh = static_cast<DWORD>(size >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size & 0xFFFFFFFF);
}

BOOL FlushFileBuffers(HANDLE handle)
{
    const auto file = findHandle(handle);
    if (!file)
    {
        const auto object = platform::HandleTable::find(handle);
        if (!object)
            return fail(ERROR_INVALID_HANDLE);
        const DWORD error = object->flush();
        return error == ERROR_SUCCESS ? TRUE : fail(error);
    }
    if (file->volume || (file->rights & RIGHT_WRITE) == 0)
        return fail(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> io(file->ioMutex);
    if (::fsync(file->fd) != 0)
        return fail(platform::win32ErrorFromErrno(errno));
    return TRUE;
}

BOOL CloseHandle(HANDLE handle)
{
    if (!findHandle(handle))
        if (const auto object = platform::HandleTable::remove(handle))
        {
            object->close();
            return TRUE;
        }
    std::shared_ptr<OpenFile> file;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        const auto found = r.handles.find(reinterpret_cast<std::uintptr_t>(handle));
        if (found == r.handles.end())
            return fail(ERROR_INVALID_HANDLE);
        file = found->second;
        r.handles.erase(found);
        // Closed under the lock, so that the file's share entry and its
        // advisory lock go away together; a transfer that another thread
        // runs on the handle ends first, and later ones find no descriptor.
        std::lock_guard<std::mutex> io(file->ioMutex);
        if (file->fd >= 0)
            ::close(file->fd);
        file->fd = -1;
    }
    if (!file->volume)
    {
        std::string relative;
        if (const auto hook = platform::detail::findMediumHook(file->absolute, relative))
            hook->afterClose(relative);
    }
    return TRUE;
}

BOOL DeleteFileA(LPCSTR fileName)
{
    if (fileName == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return deleteFile(fileName);
}

BOOL DeleteFileW(LPCWSTR fileName)
{
    std::string name;
    if (fileName == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (!platform::detail::toUtf8(fileName, name))
        return fail(ERROR_INVALID_NAME);
    return deleteFile(name);
}

DWORD GetFileAttributesA(LPCSTR fileName)
{
    if (fileName == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    return fileAttributes(fileName);
}

DWORD GetFileAttributesW(LPCWSTR fileName)
{
    std::string name;
    if (fileName == nullptr || !platform::detail::toUtf8(fileName, name))
    {
        SetLastError(fileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
        return INVALID_FILE_ATTRIBUTES;
    }
    return fileAttributes(name);
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID, DWORD, LPVOID, DWORD,
                     LPDWORD bytesReturned, LPOVERLAPPED overlapped)
{
    const auto file = findHandle(device);
    if (!file)
        return fail(notAFile(device));
    if (overlapped != nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (!file->volume || ioControlCode != IOCTL_STORAGE_CHECK_VERIFY2)
        return fail(ERROR_INVALID_FUNCTION);
    if (bytesReturned != nullptr)
        *bytesReturned = 0;
    const auto drive = platform::DriveTable::get(file->volumeLetter);
    struct stat st{};
    if (!drive || !drive->mediumPresent || ::stat(drive->root.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
        return fail(ERROR_NOT_READY);
    return TRUE;
}

namespace platform {

namespace testing {

void setDirectIoRefused(bool refused)
{
    gDirectIoRefused = refused;
}

} // namespace testing

DWORD win32ErrorFromErrno(int error)
{
    switch (error)
    {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
    case ENOTCONN:
        return ERROR_NOT_READY;
    case EWOULDBLOCK:
    case EBUSY:
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EINVAL:
    case EFAULT:
        return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case ESPIPE:
        return ERROR_SEEK;
    case ENOTSUP:
        return ERROR_NOT_SUPPORTED;
    case EIO:
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace platform
