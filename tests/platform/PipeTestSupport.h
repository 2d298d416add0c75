#pragma once

// A private set of pipe names for one test. Afterwards no socket under it is
// bound and no descriptor that the test opened is left.

#include <platform/Win32File.h>
#include <platform/Win32Pipe.h>
#include <platform/testing/PipeNamespace.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>

namespace pipetest {

inline std::size_t openDescriptors()
{
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd"))
    {
        while (::readdir(dir) != nullptr)
            ++count;
        ::closedir(dir);
    }
    return count;
}

/// Waits (at most 5 s) until the thread with the given id is asleep in the
/// kernel: after it announced that it goes into a blocking call, that call.
inline bool waitUntilBlocked(pid_t thread)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const std::string path = "/proc/self/task/" + std::to_string(thread) + "/stat";
    while (std::chrono::steady_clock::now() < deadline)
    {
        std::ifstream stat(path);
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ...; comm may hold blanks, so look after the last ')'.
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S')
            return true;
        std::this_thread::yield();
    }
    return false;
}

class PipeFixture : public ::testing::Test
{
protected:
    ~PipeFixture() override
    {
        EXPECT_TRUE(mNames.boundSockets().empty()) << "a pipe socket was left bound";
        EXPECT_EQ(mDescriptors, openDescriptors()) << "a descriptor was left open";
    }

    static HANDLE createServer(LPCWSTR name = L"\\\\.\\pipe\\probe",
                               DWORD openMode = PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                               DWORD maxInstances = PIPE_UNLIMITED_INSTANCES)
    {
        return CreateNamedPipeW(name, openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                maxInstances, 0, 0, 0, nullptr);
    }

    static HANDLE openClient(LPCSTR name = "\\\\.\\pipe\\probe", DWORD access = GENERIC_WRITE)
    {
        return CreateFileA(name, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    platform::testing::PipeNamespace mNames;
    std::size_t mDescriptors = openDescriptors();
};

} // namespace pipetest
