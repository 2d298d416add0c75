#include <platform/Win32Sync.h>
#include <platform/Win32Thread.h>
#include <platform/testing/TemporaryDirectory.h>

#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Every test gets a runtime directory of its own, so that its mutex names
// meet no other test's.
class MutexTest : public ::testing::Test
{
protected:
    MutexTest() { mEnvironment.set("XDG_RUNTIME_DIR", mDirectory.path()); }

    // The last error that CreateMutexW leaves in a child process.
    static int createInChild(const WCHAR* name, bool holdAndExit)
    {
        const pid_t child = ::fork();
        if (child == 0)
        {
            CreateMutexW(nullptr, FALSE, name);
            ::_exit(holdAndExit ? 0 : static_cast<int>(GetLastError() & 0xFF));
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    platform::testing::TemporaryDirectory mDirectory;
    ScopedEnvironment mEnvironment;
};

TEST_F(MutexTest, ALaterCallerFindsTheNameTakenInThisAndOtherProcesses)
{
    const HANDLE first = CreateMutexW(nullptr, TRUE, u"KSQZTRAY:0user");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());

    EXPECT_NE(nullptr, CreateMutexW(nullptr, FALSE, u"KSQZTRAY:0user"));
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    EXPECT_EQ(static_cast<int>(ERROR_ALREADY_EXISTS & 0xFF), createInChild(u"KSQZTRAY:0user", false));

    // Names differ in case, and long names still differ at their end.
    EXPECT_NE(nullptr, CreateMutexW(nullptr, FALSE, u"ksqztray:0user"));
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    const std::u16string longName(300, u'n');
    CreateMutexW(nullptr, FALSE, (longName + u"1").c_str());
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    CreateMutexW(nullptr, FALSE, (longName + u"2").c_str());
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
}

TEST_F(MutexTest, NameIsFreeAgainWhenItsHolderIsGone)
{
    EXPECT_EQ(0, createInChild(u"held by a child", true));
    const HANDLE held = CreateMutexW(nullptr, FALSE, u"held by a child");
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());

    ASSERT_TRUE(CloseHandle(held));
    EXPECT_NE(nullptr, CreateMutexW(nullptr, FALSE, u"held by a child"));
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
}

TEST_F(MutexTest, OnlyTheOwningThreadReleases)
{
    const HANDLE owned = CreateMutexW(nullptr, TRUE, u"owned");
    const HANDLE later = CreateMutexW(nullptr, TRUE, u"owned");   // owns nothing

    BOOL releasedElsewhere = TRUE;
    DWORD error = 0;
    std::thread([&] {
        releasedElsewhere = ReleaseMutex(owned);
        error = GetLastError();
    }).join();
    EXPECT_FALSE(releasedElsewhere);
    EXPECT_EQ(ERROR_NOT_OWNER, error);

    EXPECT_TRUE(ReleaseMutex(owned));
    EXPECT_FALSE(ReleaseMutex(owned));
    EXPECT_EQ(ERROR_NOT_OWNER, GetLastError());
    EXPECT_FALSE(ReleaseMutex(later));
    EXPECT_EQ(ERROR_NOT_OWNER, GetLastError());

    EXPECT_EQ(nullptr, CreateMutexW(nullptr, FALSE, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

std::atomic<bool> gMayEnd{false};

DWORD WaitingThread(LPVOID parameter)
{
    *static_cast<DWORD*>(parameter) = GetCurrentThreadId();
    while (!gMayEnd.load())
        std::this_thread::yield();
    return 42;
}

TEST(ThreadTest, WaitEndsWhenTheThreadReturnedAndKeepsItsExitCode)
{
    gMayEnd = false;
    DWORD seenId = 0;
    DWORD id = 0;
    const HANDLE thread = CreateThread(nullptr, 0, WaitingThread, &seenId, 0, &id);
    ASSERT_NE(nullptr, thread);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(thread, 0));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(STILL_ACTIVE, code);

    gMayEnd = true;
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 0));
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(42u, code);
    EXPECT_EQ(id, seenId);

    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(nullptr, 0));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_EQ(nullptr, CreateThread(nullptr, 4096, WaitingThread, nullptr, 0, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

CRITICAL_SECTION gSection;
long gCounter = 0;

DWORD CountingThread(LPVOID)
{
    for (int i = 0; i < 10000; ++i)
    {
        EnterCriticalSection(&gSection);
        EnterCriticalSection(&gSection);   // the owner may enter again
        ++gCounter;
        LeaveCriticalSection(&gSection);
        LeaveCriticalSection(&gSection);
    }
    return 0;
}

TEST(CriticalSectionTest, ExcludesOtherThreadsAndLetsTheOwnerEnterAgain)
{
    InitializeCriticalSection(&gSection);
    gCounter = 0;
    HANDLE threads[4];
    for (HANDLE& thread : threads)
        thread = CreateThread(nullptr, 0, CountingThread, nullptr, 0, nullptr);
    for (HANDLE thread : threads)
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
    EXPECT_EQ(40000, gCounter);
    DeleteCriticalSection(&gSection);
}

} // namespace
