#include <platform/HandleTable.h>
#include <platform/Win32Pipe.h>
#include <platform/Win32Security.h>
#include <platform/testing/PipeNamespace.h>

#include "PipeRouting.h"
#include "WideText.h"

#include <linux/sockios.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// One descriptor, closed with its owner.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : mFd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return mFd; }
    explicit operator bool() const { return mFd >= 0; }
    /// Hands the descriptor over without closing it.
    int release()
    {
        const int fd = mFd;
        mFd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (mFd >= 0)
            ::close(mFd);
        mFd = fd;
    }

private:
    int mFd = -1;
};

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

HANDLE failOpen(DWORD error)
{
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// ---------------------------------------------------------------- names

constexpr std::size_t PIPE_ROOT_LENGTH = 9;   // "\\.\pipe\"
constexpr std::size_t MAX_PIPE_NAME = 256;    // the whole name, root included

// The name below "\\.\pipe\" in lower case: pipe names ignore case.
DWORD pipeKey(const std::string& name, std::string& key)
{
    if (!platform::detail::isPipeName(name) || name.size() > MAX_PIPE_NAME)
        return ERROR_INVALID_NAME;
    key = name.substr(PIPE_ROOT_LENGTH);
    if (key.empty() || key.find('\\') != std::string::npos)
        return ERROR_INVALID_NAME;
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return ERROR_SUCCESS;
}

std::mutex gPrefixMutex;
std::string gPrefixOverride;   // test control; empty when none

struct SocketAddress
{
    sockaddr_un address{};
    socklen_t length = 0;
};

// The abstract socket "<prefix><kind>/<key>". A name too long for the
// address is replaced by a hash of the key, the same in every process.
SocketAddress socketAddress(const std::string& prefix, const char* kind, const std::string& key)
{
    std::string name = prefix + kind + "/";
    constexpr std::size_t room = sizeof(sockaddr_un::sun_path) - 1;
    if (name.size() + key.size() <= room)
        name += key;
    else
    {
        std::uint64_t hash = 14695981039346656037ull;   // FNV-1a
        for (const char c : key)
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        char text[24];
        std::snprintf(text, sizeof text, "#%016llx", static_cast<unsigned long long>(hash));
        name += text;
        if (name.size() > room)
            name.resize(room);   // only an absurdly long prefix gets here
    }
    SocketAddress result;
    result.address.sun_family = AF_UNIX;
    // sun_path[0] stays 0: an abstract name, which no file stands for.
    std::memcpy(result.address.sun_path + 1, name.data(), name.size());
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return result;
}

int newSocket(bool nonBlocking)
{
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

DWORD socketError(int error)
{
    switch (error)
    {
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
    case ENOBUFS:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EPIPE:
    case ECONNRESET:
        return ERROR_NO_DATA;
    default:
        return platform::win32ErrorFromErrno(error);
    }
}

// A bound, non-blocking listening socket; -1 with errno set on failure.
// With a backlog of n the kernel queues at most n + 1 unaccepted clients.
int listenOn(const SocketAddress& at, int backlog)
{
    Fd socket(newSocket(true));
    if (!socket)
        return -1;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&at.address), at.length) != 0 ||
        ::listen(socket.get(), backlog) != 0)
        return -1;
    return socket.release();
}

// ---------------------------------------------------------------- connected ends

DWORD readConnection(int fd, void* buffer, DWORD size, DWORD& transferred)
{
    transferred = 0;
    if (size == 0)
        return ERROR_SUCCESS;
    for (;;)
    {
        const ssize_t n = ::recv(fd, buffer, size, 0);
        if (n > 0)
        {
            transferred = static_cast<DWORD>(n);
            return ERROR_SUCCESS;
        }
        if (n == 0)
            return ERROR_BROKEN_PIPE;
        if (errno == EINTR)
            continue;
        return errno == ECONNRESET ? ERROR_BROKEN_PIPE : socketError(errno);
    }
}

DWORD writeConnection(int fd, const void* buffer, DWORD size, DWORD& transferred)
{
    transferred = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    while (transferred < size)
    {
        // MSG_NOSIGNAL: a peer that has gone makes the write fail instead of
        // ending the process with SIGPIPE.
        const ssize_t n = ::send(fd, bytes + transferred, size - transferred, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return socketError(errno);
        transferred += static_cast<DWORD>(n);
    }
    return ERROR_SUCCESS;
}

// Waits until the peer has taken every byte we sent. The kernel counts the
// bytes that still wait in the peer's queue against our end (SIOCOUTQ); there
// is no event for their leaving, so this looks again after short pauses. The
// pauses are real ones, not the product's sleeper: this wait belongs to the
// platform call, and a test's sleeper stands only for the product's sleeps.
DWORD flushConnection(int fd)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(platform::PIPE_FLUSH_LIMIT_MS);
    auto pause = std::chrono::microseconds(100);
    for (;;)
    {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0)
            return socketError(errno);
        if (queued == 0)
            return ERROR_SUCCESS;
        const auto now = Clock::now();
        if (now >= deadline)
            return ERROR_TIMEOUT;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
}

// ---------------------------------------------------------------- server side

// The instances of one pipe name in this process.
struct Endpoint
{
    std::string id;   // the prefix in force at its creation, a zero byte, the key
    Fd claim;       // "<prefix>lock/<key>", bound while the endpoint lives
    Fd listener;    // "<prefix>pipe/<key>", listening while an instance waits
    // Shut down (refusing clients) once no instance waits; closed when the
    // last ConnectNamedPipe that polls it has left.
    bool listenerRetired = false;
    unsigned pollers = 0;
    unsigned instances = 0;
    unsigned waiting = 0;
    DWORD maxInstances = 0;
};

// Every endpoint of the process, under one lock.
struct Pipes
{
    std::mutex mutex;
    std::condition_variable listenerClosed;
    std::map<std::string, std::shared_ptr<Endpoint>> endpoints;
};

Pipes& pipes()
{
    // Never destroyed: a thread may still be blocked in a pipe call at exit.
    static Pipes* instance = new Pipes;
    return *instance;
}

// Caller holds the lock.
void closeRetiredListener(Pipes& p, Endpoint& endpoint)
{
    if (endpoint.listenerRetired && endpoint.pollers == 0)
    {
        endpoint.listener.reset();
        endpoint.listenerRetired = false;
        p.listenerClosed.notify_all();
    }
}

// Caller holds the lock. No client can connect any more; one that is queued
// and not yet taken finds its pipe broken.
void retireListener(Pipes& p, Endpoint& endpoint)
{
    if (!endpoint.listener)
        return;
    ::shutdown(endpoint.listener.get(), SHUT_RDWR);
    endpoint.listenerRetired = true;
    closeRetiredListener(p, endpoint);
}

// Caller holds the lock. Releases the name once nothing uses it.
void dropIfUnused(Pipes& p, const std::shared_ptr<Endpoint>& endpoint)
{
    if (endpoint->instances != 0 || endpoint->pollers != 0)
        return;
    endpoint->listener.reset();
    endpoint->listenerRetired = false;
    endpoint->claim.reset();
    const auto found = p.endpoints.find(endpoint->id);
    if (found != p.endpoints.end() && found->second == endpoint)
        p.endpoints.erase(found);
    p.listenerClosed.notify_all();
}

class ServerInstance : public platform::KernelObject
{
public:
    ServerInstance(std::shared_ptr<Endpoint> endpoint, DWORD access, int wake,
                   std::optional<std::string> security)
        : mEndpoint(std::move(endpoint)), mAccess(access), mWake(wake),
          mSecurity(std::move(security))
    {
    }

    DWORD connect();

    DWORD read(void* buffer, DWORD size, DWORD& transferred) override
    {
        int fd = -1;
        if (const DWORD error = connection(PIPE_ACCESS_INBOUND, fd))
            return error;
        return readConnection(fd, buffer, size, transferred);
    }

    DWORD write(const void* buffer, DWORD size, DWORD& transferred) override
    {
        int fd = -1;
        if (const DWORD error = connection(PIPE_ACCESS_OUTBOUND, fd))
            return error;
        return writeConnection(fd, buffer, size, transferred);
    }

    DWORD flush() override
    {
        int fd = -1;
        if (const DWORD error = connection(PIPE_ACCESS_OUTBOUND, fd))
            return error;
        return flushConnection(fd);
    }

    void close() override;

    const std::optional<std::string>& security() const { return mSecurity; }

private:
    enum class State { WAITING, CONNECTED, BROKEN, CLOSED };

    // The connected socket, for a transfer in the given direction. The socket
    // stays open while this object lives, so the caller may use it unlocked.
    DWORD connection(DWORD direction, int& fd)
    {
        if ((mAccess & direction) == 0)
            return ERROR_ACCESS_DENIED;
        std::lock_guard<std::mutex> lock(pipes().mutex);
        switch (mState)
        {
        case State::WAITING:
            return ERROR_PIPE_LISTENING;
        case State::CONNECTED:
            fd = mConnection.get();
            return ERROR_SUCCESS;
        default:
            return ERROR_BROKEN_PIPE;
        }
    }

    bool takeClient(DWORD& error);

    std::shared_ptr<Endpoint> mEndpoint;
    const DWORD mAccess;
    Fd mWake;   // an eventfd that close() signals, to end a wait for a client
    const std::optional<std::string> mSecurity;
    State mState = State::WAITING;   // under the lock
    Fd mConnection;
};

// Caller holds the lock. Takes a client that waits in the listener's queue,
// if there is one.
bool ServerInstance::takeClient(DWORD& error)
{
    Endpoint& e = *mEndpoint;
    if (!e.listener || e.listenerRetired)
        return false;
    pollfd ready{e.listener.get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0 || (ready.revents & POLLIN) == 0)
        return false;
    // Narrow the queue to the instances that will still wait before taking
    // the client, so that no further client gets in that no instance would
    // serve: the last waiting instance shuts the listener, and clients are
    // refused from then on.
    if (e.waiting == 1)
        ::shutdown(e.listener.get(), SHUT_RD);
    else
        ::listen(e.listener.get(), static_cast<int>(e.waiting) - 2);
    const int fd = ::accept4(e.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    const int acceptError = errno;
    --e.waiting;
    if (e.waiting == 0)
    {
        e.listenerRetired = true;
        closeRetiredListener(pipes(), e);
    }
    if (fd < 0)
    {
        mState = State::BROKEN;
        error = socketError(acceptError);
        return false;
    }
    mConnection.reset(fd);
    mState = State::CONNECTED;
    return true;
}

DWORD ServerInstance::connect()
{
    Pipes& p = pipes();
    std::unique_lock<std::mutex> lock(p.mutex);
    if (mState == State::CONNECTED)
        return ERROR_PIPE_CONNECTED;
    if (mState != State::WAITING)
        return ERROR_NO_DATA;
    DWORD error = ERROR_SUCCESS;
    if (takeClient(error))
        return ERROR_PIPE_CONNECTED;   // the client came first
    if (error != ERROR_SUCCESS)
        return error;

    Endpoint& e = *mEndpoint;
    ++e.pollers;   // keeps the listener's descriptor open while we poll it unlocked
    for (;;)
    {
        pollfd fds[2] = {{e.listener.get(), POLLIN, 0}, {mWake.get(), POLLIN, 0}};
        lock.unlock();
        ::poll(fds, 2, -1);   // an interruption just goes round again
        lock.lock();
        if (mState == State::CLOSED)
        {
            error = ERROR_OPERATION_ABORTED;
            break;
        }
        if (takeClient(error) || error != ERROR_SUCCESS)
            break;
    }
    --e.pollers;
    closeRetiredListener(p, e);
    dropIfUnused(p, mEndpoint);
    return error;
}

void ServerInstance::close()
{
    Pipes& p = pipes();
    std::lock_guard<std::mutex> lock(p.mutex);
    Endpoint& e = *mEndpoint;
    if (mState == State::WAITING)
    {
        --e.waiting;
        if (e.waiting == 0)
            retireListener(p, e);
        else
            ::listen(e.listener.get(), static_cast<int>(e.waiting) - 1);
    }
    if (mConnection)
        ::shutdown(mConnection.get(), SHUT_RDWR);   // ends the client's pipe and our own blocked calls
    mState = State::CLOSED;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(mWake.get(), &one, sizeof one);
    --e.instances;
    dropIfUnused(p, mEndpoint);
}

// ---------------------------------------------------------------- client side

class ClientEnd : public platform::KernelObject
{
public:
    ClientEnd(int fd, bool canRead, bool canWrite)
        : mSocket(fd), mCanRead(canRead), mCanWrite(canWrite)
    {
    }

    DWORD read(void* buffer, DWORD size, DWORD& transferred) override
    {
        return mCanRead ? readConnection(mSocket.get(), buffer, size, transferred)
                        : ERROR_ACCESS_DENIED;
    }

    DWORD write(const void* buffer, DWORD size, DWORD& transferred) override
    {
        return mCanWrite ? writeConnection(mSocket.get(), buffer, size, transferred)
                         : ERROR_ACCESS_DENIED;
    }

    DWORD flush() override { return mCanWrite ? flushConnection(mSocket.get()) : ERROR_ACCESS_DENIED; }

    // The bytes written so far stay in the server's queue for it to read.
    void close() override { ::shutdown(mSocket.get(), SHUT_RDWR); }

private:
    Fd mSocket;   // closed with the object, once no call uses it any more
    const bool mCanRead;
    const bool mCanWrite;
};

// Whether a process holds the name: its claim socket accepts or queues
// connections, which we drop at once.
bool serverExists(const std::string& prefix, const std::string& key)
{
    Fd probe(newSocket(true));
    if (!probe)
        return false;
    const SocketAddress claim = socketAddress(prefix, "lock", key);
    const int result =
        ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&claim.address), claim.length);
    return result == 0 || errno != ECONNREFUSED;
}

} // namespace

// ---------------------------------------------------------------- Win32 calls

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD,
                        DWORD, DWORD, LPSECURITY_ATTRIBUTES securityAttributes)
{
    if (name == nullptr)
        return failOpen(ERROR_INVALID_PARAMETER);
    std::string narrow;
    std::string key;
    if (!platform::detail::toUtf8(name, narrow))
        return failOpen(ERROR_INVALID_NAME);
    if (const DWORD error = pipeKey(narrow, key))
        return failOpen(error);
    const DWORD access = openMode & PIPE_ACCESS_DUPLEX;
    if (access == 0 || (openMode & FILE_FLAG_OVERLAPPED) != 0 ||
        (pipeMode & ~PIPE_REJECT_REMOTE_CLIENTS) != 0 || maxInstances < 1 ||
        maxInstances > PIPE_UNLIMITED_INSTANCES)
        return failOpen(ERROR_INVALID_PARAMETER);
    std::optional<std::string> security;
    if (securityAttributes != nullptr && securityAttributes->lpSecurityDescriptor != nullptr)
    {
        security = platform::securityDescriptorText(securityAttributes->lpSecurityDescriptor);
        if (!security)
            return failOpen(ERROR_INVALID_SECURITY_DESCR);
    }
    const bool first = (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0;
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake)
        return failOpen(socketError(errno));

    const std::string prefix = platform::pipeNamePrefix();
    const std::string id = prefix + '\0' + key;
    Pipes& p = pipes();
    std::unique_lock<std::mutex> lock(p.mutex);
    std::shared_ptr<Endpoint> endpoint;
    // A listener that no instance uses any more may still be polled by a
    // ConnectNamedPipe that is about to return; its name is free once it has.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;)
    {
        const auto found = p.endpoints.find(id);
        endpoint = found == p.endpoints.end() ? nullptr : found->second;
        if (!endpoint || !endpoint->listenerRetired)
            break;
        if (p.listenerClosed.wait_until(lock, deadline) == std::cv_status::timeout)
            return failOpen(ERROR_PIPE_BUSY);
    }

    if (endpoint && endpoint->instances > 0)
    {
        if (first)
            return failOpen(ERROR_ACCESS_DENIED);
        if (endpoint->instances >= endpoint->maxInstances)
            return failOpen(ERROR_PIPE_BUSY);
    }
    if (!endpoint)
    {
        // The claim on the name: only one process can bind it.
        const int claim = listenOn(socketAddress(prefix, "lock", key), 0);
        if (claim < 0)
            return failOpen(errno == EADDRINUSE ? (first ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY)
                                                : socketError(errno));
        endpoint = std::make_shared<Endpoint>();
        endpoint->id = id;
        endpoint->claim.reset(claim);
        p.endpoints.emplace(id, endpoint);
    }
    if (endpoint->instances == 0)
        endpoint->maxInstances = maxInstances;

    if (endpoint->waiting == 0)
    {
        const int listener = listenOn(socketAddress(prefix, "pipe", key), 0);
        if (listener < 0)
        {
            const int error = errno;
            dropIfUnused(p, endpoint);
            return failOpen(error == EADDRINUSE ? ERROR_PIPE_BUSY : socketError(error));
        }
        endpoint->listener.reset(listener);
    }
    else
        ::listen(endpoint->listener.get(), static_cast<int>(endpoint->waiting));
    ++endpoint->waiting;
    ++endpoint->instances;
    auto instance = std::make_shared<ServerInstance>(endpoint, access, wake.release(), security);
    lock.unlock();
    const HANDLE handle = platform::HandleTable::insert(std::move(instance));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL ConnectNamedPipe(HANDLE namedPipe, LPOVERLAPPED overlapped)
{
    if (overlapped != nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    const auto object = platform::HandleTable::find(namedPipe);
    const auto instance = std::dynamic_pointer_cast<ServerInstance>(object);
    if (!instance)
        return fail(object ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
    const DWORD error = instance->connect();
    if (error != ERROR_SUCCESS)
        return fail(error);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace platform {

std::string pipeNamePrefix()
{
    {
        std::lock_guard<std::mutex> lock(gPrefixMutex);
        if (!gPrefixOverride.empty())
            return gPrefixOverride;
    }
    const char* variable = std::getenv(PIPE_PREFIX_VARIABLE);
    return variable != nullptr && *variable != 0 ? variable : DEFAULT_PIPE_PREFIX;
}

std::optional<std::string> pipeSecurityText(HANDLE namedPipe)
{
    const auto instance =
        std::dynamic_pointer_cast<ServerInstance>(HandleTable::find(namedPipe));
    return instance ? instance->security() : std::nullopt;
}

namespace testing {

void setPipeNamePrefix(const std::string& prefix)
{
    std::lock_guard<std::mutex> lock(gPrefixMutex);
    gPrefixOverride = prefix;
}

} // namespace testing

namespace detail {

bool isPipeName(const std::string& name)
{
    if (name.size() < PIPE_ROOT_LENGTH || name.compare(0, 4, "\\\\.\\") != 0 ||
        name[PIPE_ROOT_LENGTH - 1] != '\\')
        return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (std::tolower(static_cast<unsigned char>(name[4 + i])) != "pipe"[i])
            return false;
    return true;
}

HANDLE openPipeClient(const std::string& name, DWORD desiredAccess, DWORD creationDisposition,
                      DWORD flagsAndAttributes)
{
    std::string key;
    if (const DWORD error = pipeKey(name, key))
        return failOpen(error);
    if (creationDisposition != OPEN_EXISTING || (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0)
        return failOpen(ERROR_INVALID_PARAMETER);
    Fd socket(newSocket(true));
    if (!socket)
        return failOpen(socketError(errno));
    // Non-blocking, so that a full queue (every waiting instance has its
    // client) fails at once instead of waiting for room.
    const std::string prefix = pipeNamePrefix();
    const SocketAddress at = socketAddress(prefix, "pipe", key);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&at.address), at.length) != 0)
    {
        const int error = errno;
        if (error == EAGAIN)
            return failOpen(ERROR_PIPE_BUSY);
        if (error == ECONNREFUSED)
            return failOpen(serverExists(prefix, key) ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND);
        return failOpen(socketError(error));
    }
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return failOpen(socketError(errno));
    const bool canRead = (desiredAccess & (GENERIC_READ | GENERIC_ALL)) != 0;
    const bool canWrite = (desiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0;
    auto client = std::make_shared<ClientEnd>(socket.release(), canRead, canWrite);
    const HANDLE handle = HandleTable::insert(std::move(client));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

} // namespace detail

} // namespace platform
