#include "orvalstat.h"

#include <platform/testing/CountingGatedSleeper.h>
#include <platform/testing/ScriptedSmartcardService.h>
#include <platform/testing/ShellRecorder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using platform::testing::ShellCall;

const std::u16string READER = u"kestrova Tessaline 0001 0";
const std::u16string SYSTEM_ERROR = u"kestrova PC/SC QZ Status \u2013 System error";
const std::u16string NO_CARD = u"kestrova PC/SC QZ Status - No card present";
const std::u16string INSERTED_E = u"kestrova PC/SC QZ Status - Card [E] inserted";
const std::u16string IN_USE_E = u"kestrova PC/SC QZ Status - Card [E] in use";

// The reader watcher alone on its thread, with the tray's icon shown and
// every sleep of the watcher held until the test lets it pass. The card
// state is set as the pipe listener would set it.
class ReaderWatcherTest : public ::testing::Test
{
protected:
    ReaderWatcherTest()
    {
        ResetTrayState();
        SetThreadUILanguage(LANG_ENGLISH);
        trayInstance = GetModuleHandleW(nullptr);
        LoadTrayStrings(trayInstance);
        InitializeCriticalSection(&trayLock);
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.lpszClassName = u"WatcherTestWindow";
        RegisterClassExW(&windowClass);
        mWindow = CreateWindowExW(0, u"WatcherTestWindow", u"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                  trayInstance, nullptr);
        EnterCriticalSection(&trayLock);
        BuildTrayIconData(trayInstance, mWindow, &trayIconData);
        Shell_NotifyIconW(NIM_ADD, &trayIconData);
        LeaveCriticalSection(&trayLock);
    }

    ~ReaderWatcherTest() override
    {
        mSleeper.open();
        EXPECT_TRUE(StopWorkerThreads());
        EXPECT_EQ(0u, mService.openContexts());
        DeleteCriticalSection(&trayLock);
    }

    // Starts the watcher and lets its first sleep pass: it has shown what it
    // found first and is in its next sleep.
    void start()
    {
        readerWatcherThread = CreateThread(nullptr, 0, ReaderWatcherThread, mWindow, 0, nullptr);
        ASSERT_NE(nullptr, readerWatcherThread);
        ASSERT_TRUE(mSleeper.waitForRequests(1));
        passSleeps(1);
    }

    void setCardState(DWORD mask, WORD active)
    {
        EnterCriticalSection(&trayLock);
        cardDriveMask = mask;
        activeDriveIndex = active;
        LeaveCriticalSection(&trayLock);
    }

    // Lets n sleeps pass and waits until the watcher asks for the next one.
    void passSleeps(std::size_t n)
    {
        const std::size_t target = mSleeper.requestCount() + n;
        mSleeper.release(n);
        ASSERT_TRUE(mSleeper.waitForRequests(target));
        ASSERT_TRUE(mSleeper.waitForSleepers(1));
    }

    // Lets the next sleep pass and waits until the watcher waits on the service.
    void passSleepIntoWait()
    {
        const std::size_t calls = mService.statusCalls();
        mSleeper.release(1);
        ASSERT_TRUE(mService.waitForWaitingCall(calls + 1));
    }

    // The reader's state changes while the watcher waits on the service;
    // returns once the watcher has seen it and is in its next sleep.
    void readerChangesTo(DWORD state)
    {
        passSleepIntoWait();
        mService.setReader(READER, state);
        ASSERT_TRUE(mSleeper.waitForSleepers(1));
    }

    std::u16string shownTip() const
    {
        const auto icon = mRecorder.currentIcon();
        return icon ? icon->icon.tip : u"(no icon)";
    }

    UINT shownIcon() const
    {
        const auto icon = mRecorder.currentIcon();
        return icon ? icon->iconResource : 0;
    }

    std::size_t redraws() const { return mRecorder.count(ShellCall::MODIFY_ICON); }

    platform::testing::CountingGatedSleeper mSleeper;
    platform::testing::ShellRecorder mRecorder;
    platform::testing::ScriptedSmartcardService mService;
    HWND mWindow = nullptr;
};

TEST_F(ReaderWatcherTest, UnreachableServiceShowsTheSystemErrorAndIsTriedAgainEveryFiveSeconds)
{
    mService.setRunning(false);
    ASSERT_NO_FATAL_FAILURE(start());   // the first 100 ms
    EXPECT_EQ(1u, mService.establishCalls());
    EXPECT_EQ(SYSTEM_ERROR, shownTip());
    EXPECT_EQ(133u, shownIcon());

    // The next try comes after 50 steps of 100 ms, and fails without a redraw.
    passSleeps(49);
    EXPECT_EQ(1u, mService.establishCalls());
    passSleeps(1);
    EXPECT_EQ(2u, mService.establishCalls());
    EXPECT_EQ(1u, redraws());

    mService.setReader(READER, SCARD_STATE_EMPTY);
    mService.setRunning(true);
    passSleeps(50);
    EXPECT_EQ(3u, mService.establishCalls());
    EXPECT_EQ(NO_CARD, shownTip());
    const auto sleeps = mSleeper.requests();
    EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](DWORD ms) { return ms == 100; }));
}

TEST_F(ReaderWatcherTest, InUseShowsTheActiveDriveUntilTheReaderIsFreeAgain)
{
    mService.setReader(READER, SCARD_STATE_PRESENT);
    setCardState(0x10, 4);
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(INSERTED_E, shownTip());
    EXPECT_EQ(134u, shownIcon());

    ASSERT_NO_FATAL_FAILURE(readerChangesTo(SCARD_STATE_PRESENT | SCARD_STATE_INUSE));
    EXPECT_EQ(IN_USE_E, shownTip());
    EXPECT_EQ(135u, shownIcon());

    // Other bits of the reader's state do not count.
    const std::size_t before = redraws();
    ASSERT_NO_FATAL_FAILURE(readerChangesTo(SCARD_STATE_EMPTY | SCARD_STATE_INUSE));
    EXPECT_EQ(before, redraws());

    // The driver reported the card gone; then the reader is free again.
    setCardState(0, NO_DRIVE);
    ASSERT_NO_FATAL_FAILURE(readerChangesTo(SCARD_STATE_EMPTY));
    EXPECT_EQ(NO_CARD, shownTip());
    EXPECT_EQ(133u, shownIcon());
}

TEST_F(ReaderWatcherTest, ServiceWithoutTheReaderShowsTheCardStateAndTheReaderWhenItComes)
{
    setCardState(0x10, 4);
    ASSERT_NO_FATAL_FAILURE(start());   // the service runs but lists no reader
    EXPECT_EQ(INSERTED_E, shownTip());
    EXPECT_EQ(134u, shownIcon());

    ASSERT_NO_FATAL_FAILURE(readerChangesTo(SCARD_STATE_PRESENT | SCARD_STATE_INUSE));
    EXPECT_EQ(IN_USE_E, shownTip());
    passSleepIntoWait();
    mService.removeReader(READER);
    ASSERT_TRUE(mSleeper.waitForSleepers(1));
    EXPECT_EQ(INSERTED_E, shownTip());
}

TEST_F(ReaderWatcherTest, FailedCallsAreRepeatedWithoutChangingTheIcon)
{
    mService.setReader(READER, SCARD_STATE_PRESENT);
    setCardState(0x10, 4);
    ASSERT_NO_FATAL_FAILURE(start());
    const std::size_t before = redraws();
    const std::size_t calls = mService.statusCalls();

    mService.failNextStatusCalls(SCARD_F_INTERNAL_ERROR, 3);
    passSleeps(3);
    EXPECT_EQ(calls + 3, mService.statusCalls());
    EXPECT_EQ(before, redraws());
    EXPECT_EQ(INSERTED_E, shownTip());

    ASSERT_NO_FATAL_FAILURE(readerChangesTo(SCARD_STATE_PRESENT | SCARD_STATE_INUSE));
    EXPECT_EQ(IN_USE_E, shownTip());
}

TEST_F(ReaderWatcherTest, ServiceThatStopsIsReachedAgainWithoutTheSystemError)
{
    mService.setReader(READER, SCARD_STATE_PRESENT | SCARD_STATE_INUSE);
    setCardState(0x10, 4);
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(IN_USE_E, shownTip());

    passSleepIntoWait();
    mService.setRunning(false);
    ASSERT_TRUE(mSleeper.waitForSleepers(1));   // in the pause before the next try
    EXPECT_EQ(2u, mService.establishCalls());
    EXPECT_EQ(IN_USE_E, shownTip());
    EXPECT_EQ(0u, mService.openContexts());

    mService.setReader(READER, SCARD_STATE_PRESENT);
    mService.setRunning(true);
    passSleeps(50);
    EXPECT_EQ(3u, mService.establishCalls());
    EXPECT_EQ(INSERTED_E, shownTip());
    for (const auto& call : mRecorder.calls())
        EXPECT_TRUE(call.kind != ShellCall::MODIFY_ICON || call.icon.tip != SYSTEM_ERROR);
}

TEST_F(ReaderWatcherTest, EndOfTheProgramCancelsTheWaitAndReleasesTheContext)
{
    mService.setReader(READER, SCARD_STATE_PRESENT);
    ASSERT_NO_FATAL_FAILURE(start());
    passSleepIntoWait();

    EXPECT_TRUE(StopWorkerThreads());
    EXPECT_EQ(0u, mService.openContexts());
}

} // namespace
