#include "Tray/DriverPipeClient.h"
#include "orvalstat.h"
#include "support/ScopedEnvironment.h"

#include <platform/Win32Pipe.h>
#include <platform/testing/GatedSleeper.h>
#include <platform/testing/PipeNamespace.h>
#include <platform/testing/ScriptedSmartcardService.h>
#include <platform/testing/TemporaryDirectory.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const std::u16string READER = u"kestrova Tessaline 0001 0";
const std::vector<BYTE> NO_CARD_MESSAGE = {0x78, 0x10, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
const std::vector<BYTE> CARD_IN_E = {0x78, 0x10, 0, 0, 0x10, 0, 0, 0, 0x04, 0};

// The marks' colours as the icons are drawn.
enum class Mark { NONE, ORANGE, GREEN, BLUE };
const char* markName(Mark mark)
{
    const char* names[] = {"none", "orange", "green", "blue"};
    return names[static_cast<int>(mark)];
}

std::optional<std::string> findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string directories = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= directories.size())
    {
        const std::size_t end = std::min(directories.find(':', start), directories.size());
        const std::string candidate = directories.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

pid_t spawn(const std::string& program, std::vector<std::string> arguments,
            posix_spawn_file_actions_t* actions = nullptr)
{
    std::vector<char*> argv;
    arguments.insert(arguments.begin(), program);
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    if (::posix_spawn(&child, program.c_str(), actions, nullptr, argv.data(), environ) != 0)
        return -1;
    return child;
}

void stop(pid_t child)
{
    if (child <= 0)
        return;
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
}

// Xvfb on a display that it picks itself (-displayfd), and trayer as the
// system tray along its top edge. Skips the test where either is missing
// or the server does not start.
class TrayOnDisplayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
#ifdef KS_SANITIZED
        GTEST_SKIP() << "GTK is kept out of the sanitizer runs; the plain run shows the tray";
#endif
        const auto xvfb = findProgram("Xvfb");
        const auto trayer = findProgram("trayer");
        if (!xvfb || !trayer)
            GTEST_SKIP() << "Xvfb or trayer is not installed: no X server for the tray";
        int displayPipe[2];
        ASSERT_EQ(0, ::pipe(displayPipe));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, displayPipe[1], 3);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // -terminate: the server ends by itself once its last client has
        // gone, the GTK back end's connection, which lasts as long as this
        // process, included.
        mServer = spawn(*xvfb,
                        {"-displayfd", "3", "-screen", "0", "320x64x24", "-nolisten", "tcp", "-terminate"},
                        &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(displayPipe[1]);
        std::string number;
        pollfd wait{displayPipe[0], POLLIN, 0};
        char c = 0;
        while (::poll(&wait, 1, 5000) == 1 && ::read(displayPipe[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(displayPipe[0]);
        if (mServer <= 0 || number.empty())
            GTEST_SKIP() << "no X server could be started (Xvfb did not report a display)";
        mDisplayName = ":" + number;
        mEnvironment.set("DISPLAY", mDisplayName);
        mTrayHost = spawn(*trayer, {"--edge", "top", "--align", "left", "--widthtype", "pixel",
                                    "--width", "64", "--height", "32"});
        ASSERT_GT(mTrayHost, 0);
        mDisplay = XOpenDisplay(mDisplayName.c_str());
        ASSERT_NE(nullptr, mDisplay);

        mRuntimeDirectory.emplace();
        mEnvironment.set("XDG_RUNTIME_DIR", mRuntimeDirectory->path());
        mSleeper.open();
    }

    void TearDown() override
    {
        if (mProgram.joinable())
        {
            PostMessageW(trayWindow, WM_COMMAND, IDM_EXIT, 0);
            mProgram.join();
        }
        if (mDisplay != nullptr)
            XCloseDisplay(mDisplay);
        stop(mTrayHost);
        // Once GTK is connected, taking the server away would end this
        // process (GTK's answer to a lost display); it ends by itself.
        if (!mStartedProgram)
            stop(mServer);
        mRuntimeDirectory.reset();
    }

    // The mark with the most pixels on the screen, counting only clear ones.
    Mark markOnScreen()
    {
        const Window root = DefaultRootWindow(mDisplay);
        XWindowAttributes attributes{};
        XGetWindowAttributes(mDisplay, root, &attributes);
        XImage* image = XGetImage(mDisplay, root, 0, 0, attributes.width, attributes.height,
                                  AllPlanes, ZPixmap);
        if (image == nullptr)
            return Mark::NONE;
        const struct
        {
            Mark mark;
            int r, g, b;
        } colours[] = {{Mark::ORANGE, 0xFF, 0x8C, 0x00}, {Mark::GREEN, 0x22, 0xB1, 0x4C},
                       {Mark::BLUE, 0x1E, 0x64, 0xF0}};
        int counts[4] = {};
        for (int y = 0; y < image->height; ++y)
        {
            for (int x = 0; x < image->width; ++x)
            {
                const unsigned long pixel = XGetPixel(image, x, y);
                const int r = static_cast<int>((pixel >> 16) & 0xFF);
                const int g = static_cast<int>((pixel >> 8) & 0xFF);
                const int b = static_cast<int>(pixel & 0xFF);
                for (const auto& colour : colours)
                    if (std::abs(r - colour.r) < 24 && std::abs(g - colour.g) < 24 && std::abs(b - colour.b) < 24)
                        ++counts[static_cast<int>(colour.mark)];
            }
        }
        XDestroyImage(image);
        Mark best = Mark::NONE;
        int bestCount = 8;   // a few pixels of a colour could be chance
        for (int m = 1; m < 4; ++m)
        {
            if (counts[m] > bestCount)
            {
                best = static_cast<Mark>(m);
                bestCount = counts[m];
            }
        }
        return best;
    }

    // Takes screenshots until the mark shows, for at most ten seconds.
    bool waitForMark(Mark mark)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        Mark seen = Mark::NONE;
        while (std::chrono::steady_clock::now() < deadline)
        {
            seen = markOnScreen();
            if (seen == mark)
                return true;
            std::this_thread::yield();
        }
        ADD_FAILURE() << "expected the " << markName(mark) << " mark, the screen shows " << markName(seen);
        return false;
    }

    pid_t mServer = -1;
    pid_t mTrayHost = -1;
    std::string mDisplayName;
    Display* mDisplay = nullptr;
    std::optional<platform::testing::TemporaryDirectory> mRuntimeDirectory;
    ScopedEnvironment mEnvironment;
    platform::testing::PipeNamespace mPipes;
    platform::testing::GatedSleeper mSleeper;
    platform::testing::ScriptedSmartcardService mService;
    std::thread mProgram;
    bool mStartedProgram = false;
};

TEST_F(TrayOnDisplayTest, IconsMarkFollowsTheCardState)
{
    mService.setReader(READER, SCARD_STATE_EMPTY);
    std::promise<int> exitCode;
    mStartedProgram = true;
    mProgram = std::thread([&exitCode] {
        exitCode.set_value(WinMain(GetModuleHandleW(nullptr), nullptr, const_cast<LPSTR>(""), SW_SHOWDEFAULT));
    });
    ASSERT_TRUE(waitForMark(Mark::ORANGE));

    ASSERT_TRUE(sendAsTheDriver(CARD_IN_E));
    ASSERT_TRUE(waitForMark(Mark::GREEN));

    mService.setReader(READER, SCARD_STATE_PRESENT | SCARD_STATE_INUSE);
    ASSERT_TRUE(waitForMark(Mark::BLUE));

    mService.setReader(READER, SCARD_STATE_EMPTY);
    ASSERT_TRUE(sendAsTheDriver(NO_CARD_MESSAGE));
    ASSERT_TRUE(waitForMark(Mark::ORANGE));

    PostMessageW(trayWindow, WM_COMMAND, IDM_EXIT, 0);
    mProgram.join();
    EXPECT_EQ(0, exitCode.get_future().get());
    EXPECT_TRUE(waitForMark(Mark::NONE));
}

} // namespace
