#include "FileTestSupport.h"
#include "support/DescriptorFlags.h"

#include <platform/Win32File.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

using filetest::AlignedBlock;

namespace {

class Win32FileTest : public filetest::HeldFileFixture
{
};

} // namespace

TEST_F(Win32FileTest, UnbufferedRoundTripReachesTheHostFile)
{
    AlignedBlock block{};
    for (std::size_t i = 0; i < sizeof block.bytes; ++i)
        block.bytes[i] = static_cast<unsigned char>(i * 7);
    HANDLE file = openExclusive("E:\\round.sdx", CREATE_ALWAYS);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(file, block.bytes, 8192, &count, nullptr));
    EXPECT_EQ(8192u, count);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.bytes), 8192),
              filetest::readHostFile(host("round.sdx")));

    AlignedBlock back{};
    ASSERT_EQ(512u, SetFilePointer(file, 512, nullptr, FILE_BEGIN));
    ASSERT_TRUE(ReadFile(file, back.bytes, 4096, &count, nullptr));
    EXPECT_EQ(4096u, count);
    EXPECT_EQ(0, std::memcmp(block.bytes + 512, back.bytes, 4096));

    // 512 bytes before the end, a 4096-byte read comes back short.
    ASSERT_EQ(7680u, SetFilePointer(file, 7680, nullptr, FILE_BEGIN));
    ASSERT_TRUE(ReadFile(file, back.bytes, 4096, &count, nullptr));
    EXPECT_EQ(512u, count);
    ASSERT_TRUE(ReadFile(file, back.bytes, 4096, &count, nullptr));
    EXPECT_EQ(0u, count);
    EXPECT_TRUE(FlushFileBuffers(file));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(Win32FileTest, WriteThroughAndNoBufferingReachTheDescriptor)
{
    const bool direct = descriptors::takesDirectIo(mRoot);
    const struct
    {
        const char* name;
        DWORD flags;
        bool sync;
        bool direct;
    } cases[] = {
        {"both", FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING, true, direct},
        {"written through", FILE_FLAG_WRITE_THROUGH, true, false},
        {"unbuffered", FILE_FLAG_NO_BUFFERING, false, direct},
        {"neither", 0, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        HANDLE file = openExclusive("E:\\held", OPEN_EXISTING, c.flags);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        const long flags = descriptors::openFlagsOf(host("held"));
        CloseHandle(file);
        ASSERT_NE(-1, flags);
        EXPECT_EQ(c.sync ? O_SYNC : 0, flags & O_SYNC);
        EXPECT_EQ(c.direct ? O_DIRECT : 0, flags & O_DIRECT);
    }
}

TEST_F(Win32FileTest, UnbufferedTransfersMustBeSectorAligned)
{
    AlignedBlock block{};
    HANDLE file = openExclusive("E:\\held", OPEN_EXISTING);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DWORD count = 99;
    const struct { const char* name; unsigned char* buffer; DWORD length; LONG position; } cases[] = {
        {"buffer off by one", block.bytes + 1, 512, 0},
        {"length not a sector", block.bytes, 100, 0},
        {"position not a sector", block.bytes, 512, 100},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SetFilePointer(file, c.position, nullptr, FILE_BEGIN);
        EXPECT_FALSE(ReadFile(file, c.buffer, c.length, &count, nullptr));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
        EXPECT_FALSE(WriteFile(file, c.buffer, c.length, &count, nullptr));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
        EXPECT_EQ(0u, count);
    }
    CloseHandle(file);
    EXPECT_EQ(std::string(4096, 'x'), filetest::readHostFile(host("held")));

    // A buffered handle takes any transfer.
    file = openExclusive("E:\\held", OPEN_EXISTING, 0);
    SetFilePointer(file, 100, nullptr, FILE_BEGIN);
    EXPECT_TRUE(ReadFile(file, block.bytes + 1, 3, &count, nullptr));
    EXPECT_EQ(3u, count);
    CloseHandle(file);
}

TEST_F(Win32FileTest, DispositionsAndTheirErrors)
{
    ::mkdir(host("dir").c_str(), 0777);
    const struct { const char* name; const char* path; DWORD disposition; bool opens; DWORD error; } cases[] = {
        {"create new on existing", "E:\\held", CREATE_NEW, false, ERROR_FILE_EXISTS},
        {"create new", "E:\\new", CREATE_NEW, true, ERROR_SUCCESS},
        {"open existing on missing", "E:\\missing", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
        {"missing directory", "E:\\nodir\\file", CREATE_ALWAYS, false, ERROR_PATH_NOT_FOUND},
        {"create always on existing", "E:\\held", CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS},
        {"open always on existing", "E:\\new", OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS},
        {"open always on missing", "E:\\fresh", OPEN_ALWAYS, true, ERROR_SUCCESS},
        {"a directory", "E:\\dir", OPEN_EXISTING, false, ERROR_ACCESS_DENIED},
        {"unknown drive", "F:\\x", CREATE_ALWAYS, false, ERROR_PATH_NOT_FOUND},
        {"unknown disposition", "E:\\x", 6, false, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        HANDLE file = openExclusive(c.path, c.disposition);
        EXPECT_EQ(c.opens, file != INVALID_HANDLE_VALUE);
        EXPECT_EQ(c.error, GetLastError());
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
    }
    EXPECT_EQ("", filetest::readHostFile(host("held")));   // CREATE_ALWAYS truncated it
    EXPECT_FALSE(filetest::hostExists(host("x")));
}

TEST_F(Win32FileTest, APulledMediumIsNotReadyAndNothingLandsOnTheHost)
{
    platform::Drive pulled = *platform::DriveTable::get('E');
    pulled.mediumPresent = false;
    platform::DriveTable::set('E', pulled);
    EXPECT_EQ(INVALID_HANDLE_VALUE, openExclusive("E:\\made", CREATE_ALWAYS));
    EXPECT_EQ(ERROR_NOT_READY, GetLastError());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("E:\\held"));
    EXPECT_EQ(ERROR_NOT_READY, GetLastError());
    EXPECT_FALSE(DeleteFileA("E:\\held"));
    EXPECT_EQ(ERROR_NOT_READY, GetLastError());

    // A root directory that vanished with the card.
    pulled.mediumPresent = true;
    pulled.root = mRoot + "/gone";
    platform::DriveTable::set('E', pulled);
    EXPECT_EQ(INVALID_HANDLE_VALUE, openExclusive("E:\\made", CREATE_ALWAYS));
    EXPECT_EQ(ERROR_NOT_READY, GetLastError());
    EXPECT_FALSE(filetest::hostExists(mRoot + "/gone"));
}

TEST_F(Win32FileTest, ShareModeZeroKeepsOtherOpenersAndDeletersOut)
{
    HANDLE first = openExclusive("E:\\held", OPEN_EXISTING);
    ASSERT_NE(INVALID_HANDLE_VALUE, first);

    EXPECT_EQ(INVALID_HANDLE_VALUE, openExclusive("E:\\held", CREATE_ALWAYS));
    EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileA("E:\\held", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
    EXPECT_FALSE(DeleteFileA("E:\\held"));
    EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
    // The refused CREATE_ALWAYS did not truncate the held file.
    EXPECT_EQ(std::string(4096, 'x'), filetest::readHostFile(host("held")));

    CloseHandle(first);
    EXPECT_TRUE(DeleteFileA("E:\\held"));
    EXPECT_FALSE(filetest::hostExists(host("held")));
    EXPECT_FALSE(DeleteFileA("E:\\held"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}

TEST_F(Win32FileTest, SharedOpenersMeetAsTheirShareModesAllow)
{
    const DWORD both = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE reader = CreateFileA("E:\\held", GENERIC_READ, both, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, reader);
    HANDLE writer = CreateFileA("E:\\held", GENERIC_WRITE, both, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, writer);
    // A newcomer that shares only reading collides with the writer.
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("E:\\held", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
    CloseHandle(reader);
    CloseHandle(writer);
}

TEST_F(Win32FileTest, ShareModeZeroHoldsAgainstAnotherProcess)
{
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(0, ::pipe(toParent));
    ASSERT_EQ(0, ::pipe(toChild));
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0)
    {
        HANDLE file = openExclusive("E:\\held", OPEN_EXISTING);
        const char state = file != INVALID_HANDLE_VALUE ? 'h' : 'f';
        char release = 0;
        if (::write(toParent[1], &state, 1) != 1 || ::read(toChild[0], &release, 1) != 1)
            ::_exit(2);
        ::_exit(0);   // the lock goes with the process
    }
    char state = 0;
    ASSERT_EQ(1, ::read(toParent[0], &state, 1));
    ASSERT_EQ('h', state);

    EXPECT_EQ(INVALID_HANDLE_VALUE, openExclusive("E:\\held", CREATE_ALWAYS));
    EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
    EXPECT_FALSE(DeleteFileA("E:\\held"));
    EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
    EXPECT_EQ(std::string(4096, 'x'), filetest::readHostFile(host("held")));

    ASSERT_EQ(1, ::write(toChild[1], "r", 1));
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_EQ(0, WEXITSTATUS(status));
    HANDLE file = openExclusive("E:\\held", CREATE_ALWAYS);
    EXPECT_NE(INVALID_HANDLE_VALUE, file);
    CloseHandle(file);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
        ::close(fd);
}

TEST_F(Win32FileTest, FilePointerAndSize)
{
    HANDLE file = openExclusive("E:\\held", OPEN_EXISTING, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    const struct { const char* name; LONG low; bool withHigh; LONG high; DWORD method; DWORD result; DWORD error; } cases[] = {
        {"begin", 1024, false, 0, FILE_BEGIN, 1024, ERROR_SUCCESS},
        {"current", -512, false, 0, FILE_CURRENT, 512, ERROR_SUCCESS},
        {"end", 0, false, 0, FILE_END, 4096, ERROR_SUCCESS},
        {"before the start", -1, false, 0, FILE_BEGIN, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK},
        {"2 GiB is a negative distance", LONG(0x80000000u), false, 0, FILE_BEGIN,
         INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK},
        {"with high part", LONG(0x80000000u), true, 1, FILE_BEGIN, 0x80000000u, ERROR_SUCCESS},
        {"beyond 4 GiB without high part", 0, false, 0, FILE_CURRENT, INVALID_SET_FILE_POINTER,
         ERROR_INVALID_PARAMETER},
        {"unknown method", 0, false, 0, 3, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LONG high = c.high;
        SetLastError(12345);
        EXPECT_EQ(c.result, SetFilePointer(file, c.low, c.withHigh ? &high : nullptr, c.method));
        EXPECT_EQ(c.error, GetLastError());
    }

    SetLastError(12345);
    DWORD high = 7;
    EXPECT_EQ(4096u, GetFileSize(file, &high));
    EXPECT_EQ(0u, high);
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    CloseHandle(file);
    EXPECT_EQ(INVALID_FILE_SIZE, GetFileSize(file, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(Win32FileTest, AccessRightsAndCallsThatAreRefused)
{
    HANDLE reader = CreateFileA("E:\\held", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, reader);
    char buffer[16] = {};
    DWORD count = 0;
    EXPECT_FALSE(WriteFile(reader, buffer, 4, &count, nullptr));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    OVERLAPPED overlapped{};
    EXPECT_FALSE(ReadFile(reader, buffer, 4, &count, &overlapped));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(ReadFile(reader, buffer, 4, nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    CloseHandle(reader);
    EXPECT_FALSE(ReadFile(reader, buffer, 4, &count, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buffer, 4, &count, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(Win32FileTest, WideFormsAndAttributes)
{
    ::mkdir(host("dir").c_str(), 0777);
    EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, GetFileAttributesW(u"E:\\held"));
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesA("E:\\dir"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(u"E:\\missing"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(u"E:\\nodir\\missing"));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());

    HANDLE file = CreateFileW(u"E:\\d\u00e9j\u00e0.fswl", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    CloseHandle(file);
    EXPECT_TRUE(filetest::hostExists(host("d\xc3\xa9j\xc3\xa0.fswl")));
    EXPECT_TRUE(DeleteFileW(u"E:\\d\u00e9j\u00e0.fswl"));
    EXPECT_FALSE(DeleteFileA("E:\\dir"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
}

TEST_F(Win32FileTest, VolumeHandleTellsWhetherTheMediumIsPresent)
{
    HANDLE volume = CreateFileA("\\\\.\\E:", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, volume);
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(volume, IOCTL_STORAGE_CHECK_VERIFY2, nullptr, 0, nullptr, 0,
                                &returned, nullptr));
    platform::Drive pulled = *platform::DriveTable::get('E');
    pulled.mediumPresent = false;
    platform::DriveTable::set('E', pulled);
    EXPECT_FALSE(DeviceIoControl(volume, IOCTL_STORAGE_CHECK_VERIFY2, nullptr, 0, nullptr, 0,
                                 &returned, nullptr));
    EXPECT_EQ(ERROR_NOT_READY, GetLastError());
    EXPECT_TRUE(CloseHandle(volume));

    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("\\\\.\\F:", FILE_READ_ATTRIBUTES, 3, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}

TEST(Win32ErrorFromErrnoTest, MapsTheCodesThatCallersTellApart)
{
    const struct { int error; DWORD code; } cases[] = {
        {ENOENT, ERROR_FILE_NOT_FOUND}, {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},  {EPERM, ERROR_ACCESS_DENIED},
        {ENOMEDIUM, ERROR_NOT_READY},   {ENXIO, ERROR_NOT_READY},
        {EWOULDBLOCK, ERROR_SHARING_VIOLATION}, {EEXIST, ERROR_FILE_EXISTS},
        {EINVAL, ERROR_INVALID_PARAMETER}, {EROFS, ERROR_WRITE_PROTECT},
        {ENOSPC, ERROR_DISK_FULL},      {EIO, ERROR_GEN_FAILURE},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(c.code, platform::win32ErrorFromErrno(c.error));
    }
}

TEST_F(Win32FileTest, AtMostOneExclusiveHolderAmongRacingThreads)
{
    std::atomic<int> holders{0};
    std::atomic<int> opened{0};
    std::atomic<bool> overlap{false};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 200; ++i)
            {
                HANDLE file = openExclusive("E:\\held", i % 2 == 0 ? OPEN_EXISTING : CREATE_ALWAYS, 0);
                if (file == INVALID_HANDLE_VALUE)
                {
                    if (GetLastError() != ERROR_SHARING_VIOLATION)
                        overlap = true;   // any other failure is a fault too
                    continue;
                }
                if (holders.fetch_add(1) != 0)
                    overlap = true;
                ++opened;
                DWORD count = 0;
                char byte = 'y';
                WriteFile(file, &byte, 1, &count, nullptr);
                holders.fetch_sub(1);
                CloseHandle(file);
            }
        });
    go = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_GT(opened.load(), 0);
}
