#include <platform/Win32Sync.h>

#include "WideText.h"

#include <platform/HandleTable.h>
#include <platform/Win32Thread.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

HANDLE addHandle(std::shared_ptr<platform::KernelObject> object)
{
    return platform::HandleTable::insert(std::move(object));
}

template <class T>
std::shared_ptr<T> findHandle(HANDLE handle)
{
    return std::dynamic_pointer_cast<T>(platform::HandleTable::find(handle));
}

// Closing a thread's handle leaves the thread running.
struct ThreadObject : platform::KernelObject
{
    void close() override {}

    std::mutex mutex;
    std::condition_variable changed;
    DWORD id = 0;
    bool finished = false;
    DWORD exitCode = STILL_ACTIVE;
};

// Closing the creator's handle gives the name free.
struct MutexObject : platform::KernelObject
{
    void close() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (lockFile >= 0)
            ::close(lockFile);
        lockFile = -1;
    }

    int lockFile = -1;   // holds the name while open; -1 for a handle of a later caller
    std::mutex mutex;
    DWORD owner = 0;     // thread id of the owner, 0 for none
    unsigned count = 0;  // times the owner acquired it
};

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// The user's runtime directory: $XDG_RUNTIME_DIR, else a directory of the
// user's own under /tmp. Empty when neither is usable.
std::string runtimeDirectory()
{
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    struct stat st{};
    if (xdg != nullptr && *xdg == '/' && ::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode))
        return xdg;
    const std::string fallback = "/tmp/kestrova-" + std::to_string(::geteuid());
    if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    // Somebody else's directory there would let them hold our names.
    if (::lstat(fallback.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return {};
    return fallback;
}

// A file name for a mutex name: letters, digits, '.', '_' and '-' stay, every
// other byte of the UTF-8 becomes %XX. Long names keep their first part and
// a hash of the whole, since file names are limited.
std::string lockFileName(const std::u16string& name)
{
    static const char* hex = "0123456789ABCDEF";
    std::string escaped;
    for (unsigned char c : platform::tray::toUtf8(name))
    {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '_' || c == '-')
        {
            escaped += static_cast<char>(c);
        }
        else
        {
            escaped += '%';
            escaped += hex[c >> 4];
            escaped += hex[c & 0xF];
        }
    }
    constexpr std::size_t limit = 200;
    if (escaped.size() > limit)
    {
        std::uint64_t hash = 14695981039346656037ull;   // FNV-1a: the same in every process
        for (unsigned char c : escaped)
            hash = (hash ^ c) * 1099511628211ull;
        char suffix[17];
        for (int i = 15; i >= 0; --i, hash >>= 4)
            suffix[i] = hex[hash & 0xF];
        suffix[16] = '\0';
        escaped = escaped.substr(0, limit - 17) + "~" + suffix;
    }
    return "kestrova-mutex-" + escaped;
}

} // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES threadAttributes, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId)
{
    if (threadAttributes != nullptr || stackSize != 0 || creationFlags != 0 || start == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto object = std::make_shared<ThreadObject>();
    try
    {
        std::thread([object, start, parameter] {
            {
                std::lock_guard<std::mutex> lock(object->mutex);
                object->id = GetCurrentThreadId();
                object->changed.notify_all();
            }
            const DWORD code = start(parameter);
            std::lock_guard<std::mutex> lock(object->mutex);
            object->exitCode = code;
            object->finished = true;
            object->changed.notify_all();
        }).detach();
    }
    catch (const std::system_error&)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId != nullptr)
    {
        std::unique_lock<std::mutex> lock(object->mutex);
        object->changed.wait(lock, [&object] { return object->id != 0; });
        *threadId = object->id;
    }
    return addHandle(object);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    const auto thread = findHandle<ThreadObject>(handle);
    if (!thread)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> lock(thread->mutex);
    if (milliseconds == INFINITE)
    {
        thread->changed.wait(lock, [&] { return thread->finished; });
        return WAIT_OBJECT_0;
    }
    return thread->changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [&] { return thread->finished; })
               ? WAIT_OBJECT_0
               : WAIT_TIMEOUT;
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode)
{
    const auto thread = findHandle<ThreadObject>(handle);
    if (!thread || exitCode == nullptr)
        return fail(thread ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> lock(thread->mutex);
    *exitCode = thread->exitCode;
    return TRUE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    section->lock = new std::recursive_mutex;
}

void EnterCriticalSection(LPCRITICAL_SECTION section)
{
    static_cast<std::recursive_mutex*>(section->lock)->lock();
}

void LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    static_cast<std::recursive_mutex*>(section->lock)->unlock();
}

void DeleteCriticalSection(LPCRITICAL_SECTION section)
{
    delete static_cast<std::recursive_mutex*>(section->lock);
    section->lock = nullptr;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name)
{
    if (name == nullptr || *name == u'\0')
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string directory = runtimeDirectory();
    if (directory.empty())
    {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    const std::string path = directory + "/" + lockFileName(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto object = std::make_shared<MutexObject>();
    // flock() locks belong to the open file description, so a second open
    // in this process meets the first one's lock as another process would.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close(fd);
        const HANDLE handle = addHandle(object);
        SetLastError(ERROR_ALREADY_EXISTS);
        return handle;
    }
    object->lockFile = fd;
    if (initialOwner)
    {
        object->owner = GetCurrentThreadId();
        object->count = 1;
    }
    const HANDLE handle = addHandle(object);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL ReleaseMutex(HANDLE handle)
{
    const auto mutex = findHandle<MutexObject>(handle);
    if (!mutex)
        return fail(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> lock(mutex->mutex);
    if (mutex->count == 0 || mutex->owner != GetCurrentThreadId())
        return fail(ERROR_NOT_OWNER);
    if (--mutex->count == 0)
        mutex->owner = 0;
    return TRUE;
}
