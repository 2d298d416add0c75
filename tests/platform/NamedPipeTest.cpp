#include "PipeTestSupport.h"
#include "support/ScopedEnvironment.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

using pipetest::PipeFixture;

namespace {

using Message = std::array<std::uint8_t, 10>;

constexpr Message CARD_IN_E = {0x78, 0x10, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0x00};

bool writeAll(HANDLE pipe, const void* bytes, DWORD size)
{
    DWORD written = 0;
    return WriteFile(pipe, bytes, size, &written, nullptr) && written == size;
}

using NamedPipeTest = PipeFixture;

} // namespace

TEST_F(NamedPipeTest, MessageCrossesBetweenTwoThreadsByteForByte)
{
    HANDLE server = createServer();
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    BOOL connected = FALSE;
    Message received{};
    DWORD receivedCount = 0;
    DWORD afterClose = 0;
    pipetest::BlockingThread reader([&] {
        connected = ConnectNamedPipe(server, nullptr);
        ReadFile(server, received.data(), sizeof received, &receivedCount, nullptr);
        DWORD more = 0;
        std::uint8_t extra;
        if (!ReadFile(server, &extra, 1, &more, nullptr))
            afterClose = GetLastError();
    });
    ASSERT_TRUE(reader.waitUntilBlocked());

    HANDLE client = openClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    EXPECT_TRUE(writeAll(client, CARD_IN_E.data(), sizeof CARD_IN_E));
    EXPECT_TRUE(FlushFileBuffers(client));
    EXPECT_TRUE(CloseHandle(client));
    reader.join();

    EXPECT_TRUE(connected);
    EXPECT_EQ(10u, receivedCount);
    EXPECT_EQ(CARD_IN_E, received);
    EXPECT_EQ(ERROR_BROKEN_PIPE, afterClose);
    EXPECT_TRUE(CloseHandle(server));
}

TEST_F(NamedPipeTest, ClientThatCameFirstFindsThePipeConnected)
{
    HANDLE server = createServer();
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    HANDLE client = openClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    ASSERT_TRUE(writeAll(client, CARD_IN_E.data(), sizeof CARD_IN_E));

    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(ERROR_PIPE_CONNECTED, GetLastError());
    Message received{};
    DWORD count = 0;
    ASSERT_TRUE(ReadFile(server, received.data(), sizeof received, &count, nullptr));
    EXPECT_EQ(CARD_IN_E, received);
    EXPECT_TRUE(FlushFileBuffers(client));   // everything was read
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(ERROR_PIPE_CONNECTED, GetLastError());
    EXPECT_TRUE(CloseHandle(client));
    EXPECT_TRUE(CloseHandle(server));
}

TEST_F(NamedPipeTest, ClientOpensOnlyWhileAnInstanceWaits)
{
    EXPECT_EQ(INVALID_HANDLE_VALUE, openClient());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());

    HANDLE server = createServer();
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    HANDLE first = openClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, first);
    // The one instance has its client, though the server has not taken it yet.
    EXPECT_EQ(INVALID_HANDLE_VALUE, openClient());
    EXPECT_EQ(ERROR_PIPE_BUSY, GetLastError());
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(INVALID_HANDLE_VALUE, openClient());
    EXPECT_EQ(ERROR_PIPE_BUSY, GetLastError());

    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(server));
    EXPECT_EQ(INVALID_HANDLE_VALUE, openClient());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());

    // The next instance serves the next client.
    server = createServer();
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    HANDLE next = openClient();
    EXPECT_NE(INVALID_HANDLE_VALUE, next);
    CloseHandle(next);
    CloseHandle(server);
}

TEST_F(NamedPipeTest, FlushGivesUpOnAServerThatNeverReads)
{
    HANDLE server = createServer();
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    HANDLE client = openClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    ConnectNamedPipe(server, nullptr);
    ASSERT_TRUE(writeAll(client, CARD_IN_E.data(), sizeof CARD_IN_E));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(FlushFileBuffers(client));
    EXPECT_EQ(ERROR_TIMEOUT, GetLastError());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(platform::PIPE_FLUSH_LIMIT_MS));
    EXPECT_LT(waited, std::chrono::milliseconds(platform::PIPE_FLUSH_LIMIT_MS + 2000));
    EXPECT_TRUE(CloseHandle(client));
    EXPECT_TRUE(CloseHandle(server));
}

TEST_F(NamedPipeTest, WriteToAServerThatHasGoneFailsWithoutSigpipe)
{
    // With the default action a SIGPIPE would end this test's process.
    struct sigaction defaultAction{};
    defaultAction.sa_handler = SIG_DFL;
    ASSERT_EQ(0, ::sigaction(SIGPIPE, &defaultAction, nullptr));

    for (const bool taken : {true, false})
    {
        SCOPED_TRACE(taken ? "server closed its connection" : "server closed before taking the client");
        HANDLE server = createServer();
        ASSERT_NE(INVALID_HANDLE_VALUE, server);
        HANDLE client = openClient();
        ASSERT_NE(INVALID_HANDLE_VALUE, client);
        if (taken)
            ConnectNamedPipe(server, nullptr);
        EXPECT_TRUE(CloseHandle(server));

        DWORD written = 99;
        EXPECT_FALSE(WriteFile(client, CARD_IN_E.data(), sizeof CARD_IN_E, &written, nullptr));
        EXPECT_EQ(ERROR_NO_DATA, GetLastError());
        EXPECT_EQ(0u, written);
        EXPECT_TRUE(CloseHandle(client));
    }
}

TEST_F(NamedPipeTest, FirstInstanceFlagRefusesASecondServer)
{
    HANDLE first = createServer();
    ASSERT_NE(INVALID_HANDLE_VALUE, first);
    EXPECT_EQ(INVALID_HANDLE_VALUE, createServer());
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    // The same name in other letters and through the narrow client is the same pipe.
    EXPECT_EQ(INVALID_HANDLE_VALUE, createServer(u"\\\\.\\PIPE\\Probe"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    HANDLE client = openClient("\\\\.\\Pipe\\PROBE");
    EXPECT_NE(INVALID_HANDLE_VALUE, client);
    CloseHandle(client);
    EXPECT_TRUE(CloseHandle(first));

    HANDLE again = createServer();
    EXPECT_NE(INVALID_HANDLE_VALUE, again);
    CloseHandle(again);
}

TEST_F(NamedPipeTest, InstancesAreCountedAgainstTheFirstInstancesLimit)
{
    HANDLE one = createServer(u"\\\\.\\pipe\\probe", PIPE_ACCESS_INBOUND, 2);
    ASSERT_NE(INVALID_HANDLE_VALUE, one);
    HANDLE two = createServer(u"\\\\.\\pipe\\probe", PIPE_ACCESS_INBOUND, 2);
    ASSERT_NE(INVALID_HANDLE_VALUE, two);
    EXPECT_EQ(INVALID_HANDLE_VALUE, createServer(u"\\\\.\\pipe\\probe", PIPE_ACCESS_INBOUND, 2));
    EXPECT_EQ(ERROR_PIPE_BUSY, GetLastError());

    // Two instances wait: two clients get in, each served by one of them.
    const std::uint8_t a = 'a';
    const std::uint8_t b = 'b';
    HANDLE clientA = openClient();
    HANDLE clientB = openClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, clientA);
    ASSERT_NE(INVALID_HANDLE_VALUE, clientB);
    EXPECT_EQ(INVALID_HANDLE_VALUE, openClient());
    EXPECT_EQ(ERROR_PIPE_BUSY, GetLastError());
    ASSERT_TRUE(writeAll(clientA, &a, 1));
    ASSERT_TRUE(writeAll(clientB, &b, 1));
    std::multiset<std::uint8_t> received;
    for (HANDLE server : {one, two})
    {
        EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
        EXPECT_EQ(ERROR_PIPE_CONNECTED, GetLastError());
        std::uint8_t byte = 0;
        DWORD count = 0;
        EXPECT_TRUE(ReadFile(server, &byte, 1, &count, nullptr));
        received.insert(byte);
    }
    EXPECT_EQ((std::multiset<std::uint8_t>{a, b}), received);
    for (HANDLE handle : {clientA, clientB, one, two})
        EXPECT_TRUE(CloseHandle(handle));
}

// Names too long for a socket address stand for themselves through a hash.
TEST_F(NamedPipeTest, LongestNamesStayApart)
{
    const std::string stem = "\\\\.\\pipe\\" + std::string(246, 'n');
    HANDLE server = createServer(std::u16string(stem.begin(), stem.end()).append(u"1").c_str());
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    EXPECT_EQ(INVALID_HANDLE_VALUE, openClient((stem + "2").c_str()));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    HANDLE client = openClient((stem + "1").c_str());
    EXPECT_NE(INVALID_HANDLE_VALUE, client);
    CloseHandle(client);
    CloseHandle(server);
}

TEST_F(NamedPipeTest, ClosingTheInstanceEndsAWaitForAClient)
{
    HANDLE server = createServer();
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    BOOL connected = TRUE;
    DWORD error = 0;
    pipetest::BlockingThread waiter([&] {
        connected = ConnectNamedPipe(server, nullptr);
        error = GetLastError();
    });
    ASSERT_TRUE(waiter.waitUntilBlocked());
    EXPECT_TRUE(CloseHandle(server));
    waiter.join();
    EXPECT_FALSE(connected);
    EXPECT_EQ(ERROR_OPERATION_ABORTED, error);

    // The name is free again at once, and no client got in meanwhile.
    EXPECT_EQ(INVALID_HANDLE_VALUE, openClient());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    server = createServer();
    EXPECT_NE(INVALID_HANDLE_VALUE, server);
    CloseHandle(server);
}

TEST_F(NamedPipeTest, ServerAndClientMeetAcrossProcesses)
{
    // The child starts before the server exists, so that it shares none of
    // the parent's pipe state, and goes on when the parent says so.
    int go[2];
    ASSERT_EQ(0, ::pipe2(go, O_CLOEXEC));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        char byte;
        if (::read(go[0], &byte, 1) != 1)
            ::_exit(8);
        // The name is the parent's: another process can neither take it nor
        // add an instance to it, but reaches the waiting instance as a client.
        int status = 0;
        if (createServer() != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED)
            status |= 1;
        if (createServer(u"\\\\.\\pipe\\probe", PIPE_ACCESS_INBOUND) != INVALID_HANDLE_VALUE ||
            GetLastError() != ERROR_PIPE_BUSY)
            status |= 2;
        HANDLE client = openClient();
        if (client == INVALID_HANDLE_VALUE || !writeAll(client, CARD_IN_E.data(), 10) ||
            !FlushFileBuffers(client) || !CloseHandle(client))
            status |= 4;
        ::_exit(status);
    }
    ::close(go[0]);
    HANDLE server = createServer();
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    ASSERT_EQ(1, ::write(go[1], "g", 1));
    ::close(go[1]);

    const BOOL connected = ConnectNamedPipe(server, nullptr);
    EXPECT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED);
    Message received{};
    DWORD count = 0;
    EXPECT_TRUE(ReadFile(server, received.data(), sizeof received, &count, nullptr));
    EXPECT_EQ(CARD_IN_E, received);
    int status = -1;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "bit 1: name taken, 2: instance added, 4: client failed";
    EXPECT_TRUE(CloseHandle(server));
}

TEST_F(NamedPipeTest, RefusesWhatIsNotOffered)
{
    const std::u16string longName = u"\\\\.\\pipe\\" + std::u16string(248, u'x');
    const struct
    {
        const char* name;
        LPCWSTR pipe;
        DWORD openMode;
        DWORD pipeMode;
        DWORD instances;
        DWORD error;
    } servers[] = {
        {"null name", nullptr, PIPE_ACCESS_INBOUND, 0, 1, ERROR_INVALID_PARAMETER},
        {"no pipe root", u"C:\\probe", PIPE_ACCESS_INBOUND, 0, 1, ERROR_INVALID_NAME},
        {"empty name", u"\\\\.\\pipe\\", PIPE_ACCESS_INBOUND, 0, 1, ERROR_INVALID_NAME},
        {"backslash in name", u"\\\\.\\pipe\\a\\b", PIPE_ACCESS_INBOUND, 0, 1, ERROR_INVALID_NAME},
        {"name over 256", longName.c_str(), PIPE_ACCESS_INBOUND, 0, 1, ERROR_INVALID_NAME},
        {"no access", u"\\\\.\\pipe\\probe", 0, 0, 1, ERROR_INVALID_PARAMETER},
        {"overlapped", u"\\\\.\\pipe\\probe", PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, 0, 1,
         ERROR_INVALID_PARAMETER},
        {"message type", u"\\\\.\\pipe\\probe", PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE, 1,
         ERROR_INVALID_PARAMETER},
        {"no wait", u"\\\\.\\pipe\\probe", PIPE_ACCESS_INBOUND, PIPE_NOWAIT, 1,
         ERROR_INVALID_PARAMETER},
        {"no instances", u"\\\\.\\pipe\\probe", PIPE_ACCESS_INBOUND, 0, 0, ERROR_INVALID_PARAMETER},
        {"256 instances", u"\\\\.\\pipe\\probe", PIPE_ACCESS_INBOUND, 0, 256,
         ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : servers)
    {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(INVALID_HANDLE_VALUE,
                  CreateNamedPipeW(c.pipe, c.openMode, c.pipeMode, c.instances, 0, 0, 0, nullptr));
        EXPECT_EQ(c.error, GetLastError());
    }
    char foreign[64] = "not a descriptor";
    SECURITY_ATTRIBUTES attributes{sizeof attributes, foreign, FALSE};
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateNamedPipeW(u"\\\\.\\pipe\\probe", PIPE_ACCESS_INBOUND, 0,
                                                     1, 0, 0, 0, &attributes));
    EXPECT_EQ(ERROR_INVALID_SECURITY_DESCR, GetLastError());

    // The ends of one connection, each used against its direction.
    HANDLE server = createServer();
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    std::uint8_t byte = 0;
    DWORD count = 0;
    EXPECT_FALSE(ReadFile(server, &byte, 1, &count, nullptr));
    EXPECT_EQ(ERROR_PIPE_LISTENING, GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("\\\\.\\pipe\\probe", GENERIC_WRITE, 0, nullptr,
                                                OPEN_ALWAYS, 0, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("\\\\.\\pipe\\probe", GENERIC_WRITE, 0, nullptr,
                                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    HANDLE client = openClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    ConnectNamedPipe(server, nullptr);
    OVERLAPPED overlapped{};
    const struct
    {
        const char* name;
        std::function<BOOL()> call;
        DWORD error;
    } calls[] = {
        {"server writes on an inbound pipe", [&] { return WriteFile(server, &byte, 1, &count, nullptr); },
         ERROR_ACCESS_DENIED},
        {"server flushes an inbound pipe", [&] { return FlushFileBuffers(server); },
         ERROR_ACCESS_DENIED},
        {"write-only client reads", [&] { return ReadFile(client, &byte, 1, &count, nullptr); },
         ERROR_ACCESS_DENIED},
        {"overlapped read", [&] { return ReadFile(server, &byte, 1, &count, &overlapped); },
         ERROR_INVALID_PARAMETER},
        {"no count", [&] { return WriteFile(client, &byte, 1, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"connect a client end", [&] { return ConnectNamedPipe(client, nullptr); },
         ERROR_INVALID_FUNCTION},
        {"connect overlapped", [&] { return ConnectNamedPipe(server, &overlapped); },
         ERROR_INVALID_PARAMETER},
        {"seek on a pipe",
         [&] { return BOOL(SetFilePointer(client, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER); },
         ERROR_INVALID_FUNCTION},
    };
    for (const auto& c : calls)
    {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(c.error, GetLastError());
    }
    EXPECT_TRUE(CloseHandle(client));
    EXPECT_TRUE(CloseHandle(server));
    EXPECT_FALSE(CloseHandle(server));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(NamedPipeTest, PrefixKeepsSetsOfNamesApart)
{
    HANDLE server = createServer();
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    platform::testing::setPipeNamePrefix("kstest.elsewhere/");
    EXPECT_EQ(INVALID_HANDLE_VALUE, openClient());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    HANDLE other = createServer();   // the same name elsewhere is another pipe
    EXPECT_NE(INVALID_HANDLE_VALUE, other);
    CloseHandle(other);

    platform::testing::setPipeNamePrefix("");
    ScopedEnvironment environment;
    environment.set(platform::PIPE_PREFIX_VARIABLE, mNames.prefix());
    EXPECT_EQ(mNames.prefix(), platform::pipeNamePrefix());
    HANDLE client = openClient();
    EXPECT_NE(INVALID_HANDLE_VALUE, client);
    CloseHandle(client);
    environment.unset(platform::PIPE_PREFIX_VARIABLE);
    EXPECT_EQ(std::string(platform::DEFAULT_PIPE_PREFIX), platform::pipeNamePrefix());
    platform::testing::setPipeNamePrefix(mNames.prefix());
    CloseHandle(server);
}
