#pragma once

// Pipes for the platform's pipe tests: a private set of names for each
// test, and a thread that the test lets block in the kernel.

#include <platform/Win32File.h>
#include <platform/Win32Pipe.h>

#include "support/PrivatePipesFixture.h"

#include <Poco/Event.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace pipetest {

/// A thread that goes into a blocking call at once. Join it before it goes;
/// a thread left blocked ends the test process.
class BlockingThread
{
public:
    explicit BlockingThread(std::function<void()> call)
        : mThread([this, call = std::move(call)] {
              mId = ::gettid();
              mStarted.set();
              call();
          })
    {
    }

    /// Waits (at most 5 s) until the thread is asleep in the kernel: once it
    /// has started, that is in its blocking call.
    bool waitUntilBlocked()
    {
        mStarted.wait();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        const std::string path = "/proc/self/task/" + std::to_string(mId.load()) + "/stat";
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
    void join() { mThread.join(); }

private:
    std::atomic<pid_t> mId{0};
    Poco::Event mStarted;
    std::thread mThread;
};

class PipeFixture : public PrivatePipesTest
{
protected:
    static HANDLE createServer(LPCWSTR name = u"\\\\.\\pipe\\probe",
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
};

} // namespace pipetest
