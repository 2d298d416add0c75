#include "DriverPipeClient.h"
#include "TrayProgramFixture.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::u16string NO_CARD = u"kestrova PC/SC QZ Status - No card present";
const std::u16string INSERTED_E = u"kestrova PC/SC QZ Status - Card [E] inserted";
const std::u16string INSERTED_C = u"kestrova PC/SC QZ Status - Card [C] inserted";

const std::vector<BYTE> NO_CARD_MESSAGE = {0x78, 0x10, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
const std::vector<BYTE> CARD_IN_E = {0x78, 0x10, 0, 0, 0x10, 0, 0, 0, 0x04, 0};
const std::vector<BYTE> CARD_IN_C = {0x78, 0x10, 0, 0, 0x04, 0, 0, 0, 0x02, 0};

// The program runs with the reader read once: only messages change the icon.
class PipeListenerTest : public TrayProgramTest
{
protected:
    void SetUp() override
    {
        start();
        ASSERT_TRUE(waitForTip(NO_CARD));
    }

    std::size_t redrawsWith(const std::u16string& tip) const
    {
        const auto calls = mRecorder.calls();
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&tip](const ShellCall& c) {
            return c.kind == ShellCall::MODIFY_ICON && c.icon.tip == tip;
        }));
    }
};

TEST_F(PipeListenerTest, DriversMessagesSetTheCardState)
{
    ASSERT_TRUE(sendAsTheDriver(CARD_IN_E));
    ASSERT_TRUE(waitForTip(INSERTED_E));
    EXPECT_EQ(134u, mRecorder.currentIcon()->iconResource);

    ASSERT_TRUE(sendAsTheDriver(NO_CARD_MESSAGE));
    ASSERT_TRUE(waitForTip(NO_CARD));
    EXPECT_EQ(133u, mRecorder.currentIcon()->iconResource);
}

TEST_F(PipeListenerTest, OnlyAChangedStateIsRedrawn)
{
    ASSERT_TRUE(sendAsTheDriver(CARD_IN_E));
    ASSERT_TRUE(sendAsTheDriver(CARD_IN_E));
    // Connections are served in turn: once the third shows, the second was seen.
    ASSERT_TRUE(sendAsTheDriver(CARD_IN_C));
    ASSERT_TRUE(waitForTip(INSERTED_C));
    EXPECT_EQ(1u, redrawsWith(INSERTED_E));
}

TEST_F(PipeListenerTest, AnythingButACompleteMessageIsIgnored)
{
    const std::vector<BYTE> refused[] = {
        {0x78, 0x10, 0, 0, 0x10, 0, 0, 0, 0x04},        // 9 bytes
        {0x79, 0x10, 0, 0, 0x10, 0, 0, 0, 0x04, 0},     // another magic
        {0x78, 0x10, 0, 0, 0x10, 0, 0, 0x04, 0x04, 0},  // a drive beyond Z
        {0x78, 0x10, 0, 0, 0x10, 0, 0, 0, 0x1A, 0},     // index 26
        {},                                             // nothing at all
    };
    for (const auto& bytes : refused)
        sendAsTheDriver(bytes);
    ASSERT_TRUE(sendAsTheDriver(CARD_IN_C));
    ASSERT_TRUE(waitForTip(INSERTED_C));

    const auto calls = mRecorder.calls();
    const auto modifies = std::count_if(calls.begin(), calls.end(), [](const ShellCall& c) {
        return c.kind == ShellCall::MODIFY_ICON && c.icon.tip != NO_CARD;
    });
    EXPECT_EQ(1, modifies);   // the good message's alone
}

TEST_F(PipeListenerTest, ExitEndsTheListenerWhileAClientHoldsThePipeWithoutSending)
{
    const HANDLE silent = openAsTheDriver();
    ASSERT_NE(INVALID_HANDLE_VALUE, silent);

    EXPECT_EQ(0, exitThroughTheMenu());
    // The listener has gone while the client still holds its end, and the
    // client finds its pipe closed.
    EXPECT_EQ(0u, mThreads->waitForCount(0));
    const BYTE byte = 0x78;
    DWORD written = 0;
    EXPECT_FALSE(WriteFile(silent, &byte, 1, &written, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_DATA), GetLastError());
    CloseHandle(silent);
}

// The tray's own pipe instance, read while the listener waits for a client.
TEST_F(PipeListenerTest, PipeAdmitsAuthenticatedUsersAndAdministratorsAndNeitherGuestsNorAnonymous)
{
    std::optional<std::string> security;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!security && std::chrono::steady_clock::now() < deadline)
    {
        EnterCriticalSection(&trayLock);
        if (listenerPipe != nullptr)
            security = platform::pipeSecurityText(listenerPipe);
        LeaveCriticalSection(&trayLock);
        std::this_thread::yield();
    }
    EXPECT_EQ(std::optional<std::string>(
                  "D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)"),
              security);
}

} // namespace
