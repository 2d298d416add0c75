// The card-state message, byte for byte, and its way to the tray program
// over the real pipe: a tray that reads, none at all, one that never reads
// and one that hangs up at once.

#include "CardDetectionTestSupport.h"

#include <CardStateMessage.h>

#include <kestrova/Logger.h>

#include "support/LogCapture.h"
#include "support/PrivatePipesFixture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

using namespace detection_testing;
using kestrova::windows::pcsc::CardStateMessage;

namespace {

const struct
{
    const char* name;
    DriveMask mask;
    std::uint16_t active;
    Received bytes;
} MESSAGES[] = {
    {"no card", 0, 0xFFFF, {0x78, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF}},
    {"active card in E:", 0x10, 4, {0x78, 0x10, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0x00}},
    {"cards in C: to Z:, Z: active", 0x03FFFFFC, 25, {0x78, 0x10, 0x00, 0x00, 0xFC, 0xFF, 0xFF, 0x03, 0x19, 0x00}},
    {"bits past Z: dropped", 0xFC000010, 4, {0x78, 0x10, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0x00}},
};

/// A detection task (never run) for its notifyTray, on private pipe names.
class NotifyTrayTest : public PrivatePipesTest
{
protected:
    static HANDLE createInstance()
    {
        return CreateNamedPipeW(kestrova::windows::pcsc::CARD_STATE_PIPE_NAME_W,
                                PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                0, 0, 0, nullptr);
    }

    Poco::AutoPtr<CardDetectionTask> mTask{new CardDetectionTask};
};

} // namespace

TEST(CardStateMessageTest, TenLittleEndianBytesAfterTheMagic)
{
    for (const auto& m : MESSAGES)
    {
        SCOPED_TRACE(m.name);
        const CardStateMessage::Bytes bytes = CardStateMessage(m.mask, m.active).serialize();
        EXPECT_EQ(m.bytes, Received(bytes.begin(), bytes.end()));
    }
    EXPECT_EQ(10u, sizeof(CardStateMessage::Bytes));
}

TEST_F(NotifyTrayTest, TheTrayGetsExactlyTheMessageAndNothingIsLogged)
{
    TrayStandIn tray;
    LogCapture capture(kestrova::PRIO_TRACE);
    for (std::size_t i = 0; i < std::size(MESSAGES); ++i)
    {
        mTask->notifyTray(MESSAGES[i].mask, MESSAGES[i].active);
        ASSERT_TRUE(tray.waitForMessages(i + 1));
    }
    const std::vector<Received> received = tray.received();
    for (std::size_t i = 0; i < std::size(MESSAGES); ++i)
    {
        SCOPED_TRACE(MESSAGES[i].name);
        EXPECT_EQ(MESSAGES[i].bytes, received[i]) << "one connection, ten bytes";
    }
    EXPECT_TRUE(capture.linesOf().empty());
}

TEST_F(NotifyTrayTest, WithoutATrayTheMessageIsDropped)
{
    mTask->notifyTray(0x10, 4);
    // A tray that comes later gets the next message.
    TrayStandIn tray;
    mTask->notifyTray(0, 0xFFFF);
    ASSERT_TRUE(tray.waitForMessages(1));
    EXPECT_EQ(std::vector<Received>{message(0, 0xFFFF)}, tray.received());
}

// A tray (or any process holding the pipe's name) that takes the connection
// but never reads holds the sender up for about a second at most.
TEST_F(NotifyTrayTest, ATrayThatNeverReadsHoldsTheSenderUpForABoundedTime)
{
    HANDLE server = createInstance();
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    const auto started = std::chrono::steady_clock::now();
    mTask->notifyTray(0x10, 4);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(5));

    // The message did arrive; nobody read it in time.
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(ERROR_PIPE_CONNECTED, GetLastError());
    std::uint8_t bytes[16] = {};
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(server, bytes, sizeof bytes, &read, nullptr));
    EXPECT_EQ(message(0x10, 4), Received(bytes, bytes + read));
    EXPECT_TRUE(CloseHandle(server));
}

// A tray that hangs up as soon as it has the connection: the write or the
// flush fails, the sender carries on, and no SIGPIPE ends the process.
TEST_F(NotifyTrayTest, ATrayThatHangsUpAtOnceDoesNotDisturbTheSender)
{
    const auto previous = ::signal(SIGPIPE, SIG_DFL);
    for (int round = 0; round < 20; ++round)
    {
        HANDLE server = createInstance();
        ASSERT_NE(INVALID_HANDLE_VALUE, server);
        std::thread hangUp([server] {
            ConnectNamedPipe(server, nullptr);
            CloseHandle(server);
        });
        mTask->notifyTray(0x10, 4);
        hangUp.join();
    }
    ::signal(SIGPIPE, previous);
}
