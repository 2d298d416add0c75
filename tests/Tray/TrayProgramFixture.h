#pragma once

// orvalstat's WinMain on a thread of the test.

#include "orvalstat.h"

#include "support/ScopedEnvironment.h"
#include "support/ThreadCount.h"

#include <platform/Win32Pipe.h>
#include <platform/testing/GatedSleeper.h>
#include <platform/testing/PipeNamespace.h>
#include <platform/testing/ScriptedSmartcardService.h>
#include <platform/testing/ShellRecorder.h>
#include <platform/testing/TemporaryDirectory.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using platform::testing::ShellCall;

inline const std::u16string READER = u"kestrova Tessaline 0001 0";

// orvalstat's WinMain on a thread of the test, without a display, with a
// runtime directory and pipe names of its own (so that its single-instance
// name and its pipe meet no other test's), the shell recorder playing the
// user, the scripted service with the reader there, and sleeps that pass
// at once.
class TrayProgramTest : public ::testing::Test
{
protected:
    TrayProgramTest()
    {
        mEnvironment.set("XDG_RUNTIME_DIR", mRuntimeDirectory.path());
        mEnvironment.unset("DISPLAY");
        mEnvironment.set(platform::PIPE_PREFIX_VARIABLE, mPipes.prefix());   // for a child
        mSleeper.open();
        mService.setReader(READER, SCARD_STATE_EMPTY);
    }

    ~TrayProgramTest() override
    {
        if (mRunning)
            exitThroughTheMenu();
    }

    void start()
    {
        mThreads.emplace();
        mRunning = true;
        mProgram = std::thread([this] {
            mExitCode.set_value(WinMain(GetModuleHandleW(nullptr), nullptr, const_cast<LPSTR>(""),
                                        SW_SHOWDEFAULT));
        });
        ASSERT_TRUE(mRecorder.waitForCount(ShellCall::ADD_ICON, 1));
    }

    bool waitForTip(const std::u16string& tip)
    {
        return mRecorder.waitFor([&tip](const std::vector<ShellCall>& calls) {
            for (auto it = calls.rbegin(); it != calls.rend(); ++it)
                if (it->kind == ShellCall::ADD_ICON || it->kind == ShellCall::MODIFY_ICON)
                    return it->icon.tip == tip;
            return false;
        });
    }

    // Chooses Exit from the icon's menu; the program's exit code.
    int exitThroughTheMenu()
    {
        mRecorder.chooseFromNextMenu(IDM_EXIT);
        mRecorder.click(WM_RBUTTONDOWN);
        auto result = mExitCode.get_future();
        EXPECT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
        mProgram.join();
        mRunning = false;
        return result.get();
    }

    ScopedEnvironment mEnvironment;   // put back once the program has ended
    platform::testing::TemporaryDirectory mRuntimeDirectory;
    platform::testing::PipeNamespace mPipes;
    platform::testing::GatedSleeper mSleeper;
    platform::testing::ShellRecorder mRecorder;
    platform::testing::ScriptedSmartcardService mService;
    std::thread mProgram;
    std::promise<int> mExitCode;
    bool mRunning = false;
    std::optional<testing_threads::NewThreads> mThreads;   // since the program's start
};
