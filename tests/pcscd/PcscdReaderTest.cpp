// The reader as PC/SC applications see it: a private pcsc-lite daemon loads
// the bridge with the reader driver library, the card is the simulated one
// mounted through FUSE at drive E:'s root, and the clients go through
// libpcsclite as any application does.

#include "PcscClient.h"
#include "PcscdSandbox.h"
#include "support/ChipCommandBytes.h"

#include <reader.h>
#include <winscard.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <future>
#include <optional>
#include <thread>

using namespace pcscd_testing;
using chip_commands::answerBytes;
using chip_commands::countingAnswerBytes;
using chip_commands::selectApplicationBytes;

namespace {

/// The daemon ended in time with an exit status of its own (it gives 1
/// after SIGINT, 0 after SIGTERM), not killed by a signal such as SIGSEGV.
::testing::AssertionResult endedByItself(const std::optional<int>& status)
{
    if (!status)
        return ::testing::AssertionFailure() << "pcscd did not end in time";
    if (*status >= 128)
        return ::testing::AssertionFailure() << "pcscd was ended by signal " << *status - 128;
    return ::testing::AssertionSuccess();
}

bool exists(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

/// The daemon running with a V4 card inserted and shown as present.
class PcscdReaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        try
        {
            mSandbox.emplace();
            mSandbox->insertCard("V4");
            mSandbox->startPcscd();
        }
        catch (const SandboxUnavailable& e)
        {
            mSandbox.reset();
            GTEST_SKIP() << e.what();
        }
        catch (const std::exception& e)
        {
            FAIL() << e.what();
        }
        mClient.emplace();
        ASSERT_TRUE(mClient->waitForCard(READER_NAME, true, CAP)) << mSandbox->transcript();
    }

    void TearDown() override
    {
        mClient.reset();
        if (!mSandbox)
            return;
        // Every run ends with the daemon's orderly stop, in time, after its
        // clients.
        mSandbox->stopTray();
        EXPECT_TRUE(endedByItself(mSandbox->stopPcscd(SIGINT)));
        if (HasFailure())
            std::cout << mSandbox->transcript() << std::endl;
        mSandbox.reset();
    }

    /// The exchange directory of a V4 card, which exists while the driver
    /// has the card open.
    std::string exchangeDirectory() const { return mSandbox->cardPath() + "/.sdxV4"; }

    /// Connects with T=1 and selects the chip's application.
    void connectAndSelect(PcscClient& client)
    {
        ASSERT_EQ(SCARD_S_SUCCESS, client.connect(READER_NAME)) << mSandbox->transcript();
        Bytes response;
        ASSERT_EQ(SCARD_S_SUCCESS, client.transmit(selectApplicationBytes(), response));
        ASSERT_EQ((Bytes{0x90, 0x00}), response);
    }

    /// With a client connected, stops the daemon with the signal: the driver
    /// lets the card go, and the card then leaves without a trace.
    void stopWithACardConnected(int signal)
    {
        connectAndSelect(*mClient);
        ASSERT_TRUE(exists(exchangeDirectory()));

        EXPECT_TRUE(endedByItself(mSandbox->stopPcscd(signal)));
        EXPECT_FALSE(exists(exchangeDirectory())) << "the exchange file outlived the daemon";
        const std::string transcript = mSandbox->transcript();
        EXPECT_NE(std::string::npos, transcript.find("reader kestrova Tessaline 0001 0 stopped")) << transcript;

        const std::string mountPoint = mSandbox->cardMountPoint();
        EXPECT_EQ(0, mSandbox->pullCard());
        EXPECT_FALSE(exists(mSandbox->cardPath()));
        EXPECT_FALSE(isMountedAtOrBelow(mSandbox->directory())) << "a mount outlived the card";
        EXPECT_FALSE(exists(mountPoint));
    }

    std::optional<PcscdSandbox> mSandbox;
    std::optional<PcscClient> mClient;
};

TEST_F(PcscdReaderTest, ListsTheReaderAndConnectsWithT1ToTheCardsAnswerToReset)
{
    const auto readers = mClient->readers();
    EXPECT_EQ(std::vector<std::string>{READER_NAME}, readers);

    ASSERT_EQ(SCARD_S_SUCCESS, mClient->connect(READER_NAME, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1));
    EXPECT_EQ(static_cast<std::uint32_t>(SCARD_PROTOCOL_T1), mClient->activeProtocol());
    Bytes atr;
    std::uint32_t state = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, mClient->status(atr, state));
    EXPECT_EQ(cardsim::Iso7816Chip::defaultAtr(), atr);
}

TEST_F(PcscdReaderTest, TransmitsASelectAndExtendedApdus)
{
    connectAndSelect(*mClient);
    Bytes response;
    ASSERT_EQ(SCARD_S_SUCCESS, mClient->transmit(answerBytes(16), response));
    EXPECT_EQ(countingAnswerBytes(16), response);

    // SELECT with 4000 bytes of command data (extended Lc): the chip read
    // the whole name and found no such application.
    Bytes longSelect{0x00, 0xA4, 0x04, 0x00, 0x00, 0x0F, 0xA0};
    longSelect.resize(longSelect.size() + 4000, 0x5A);
    ASSERT_EQ(SCARD_S_SUCCESS, mClient->transmit(longSelect, response));
    EXPECT_EQ((Bytes{0x6A, 0x82}), response);

    // 4000 response bytes, asked for with an extended Le.
    ASSERT_EQ(SCARD_S_SUCCESS, mClient->transmit(selectApplicationBytes(), response));
    Bytes longAnswer = answerBytes(4000);
    longAnswer.insert(longAnswer.end(), {0x00, 0x00, 0x00});
    ASSERT_EQ(SCARD_S_SUCCESS, mClient->transmit(longAnswer, response));
    EXPECT_EQ(countingAnswerBytes(4000), response);
}

TEST_F(PcscdReaderTest, PulledCardWakesAWaitingClientAndAnInsertedCardWakesItAgain)
{
    std::uint32_t state = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, mClient->waitForChange(READER_NAME, SCARD_STATE_UNAWARE,
                                                      std::chrono::milliseconds(0), state));
    ASSERT_NE(0u, state & SCARD_STATE_PRESENT);
    const std::uint32_t present = state & ~SCARD_STATE_CHANGED;
    // Another client waits for the reader's state to leave the one it knows:
    // the call's result and the state it saw.
    const auto waitForChangeFrom = [](std::uint32_t known) {
        return std::async(std::launch::async, [known] {
            PcscClient waiting;
            std::uint32_t event = 0;
            const auto result = waiting.waitForChange(READER_NAME, known, CAP, event);
            return std::make_pair(result, event);
        });
    };

    auto removal = waitForChangeFrom(present);
    ASSERT_EQ(0, mSandbox->pullCard());
    const auto [removed, afterPull] = removal.get();
    ASSERT_EQ(SCARD_S_SUCCESS, removed) << resultText(removed) << mSandbox->transcript();
    EXPECT_NE(0u, afterPull & SCARD_STATE_EMPTY);
    EXPECT_EQ(0u, afterPull & SCARD_STATE_PRESENT);

    const std::uint32_t empty = afterPull & ~SCARD_STATE_CHANGED;
    auto arrival = waitForChangeFrom(empty);
    mSandbox->insertCard("V4");
    const auto [inserted, afterInsert] = arrival.get();
    ASSERT_EQ(SCARD_S_SUCCESS, inserted) << resultText(inserted) << mSandbox->transcript();
    EXPECT_NE(0u, afterInsert & SCARD_STATE_PRESENT);

    // The card that came back answers.
    connectAndSelect(*mClient);
}

// The driver does not serve the reader's system name: pcscd answers it
// from the reader's name. What the driver serves comes from the driver.
TEST_F(PcscdReaderTest, AnswersTheReadersSystemNameAndTheDriversOwnAttributes)
{
    ASSERT_EQ(SCARD_S_SUCCESS, mClient->connect(READER_NAME)) << mSandbox->transcript();
    const std::string name = std::string(READER_NAME) + '\0';
    const struct
    {
        const char* name;
        std::uint32_t id;
        std::size_t capacity;
        LONG result;
        std::string value;
    } cases[] = {
        {"system name", SCARD_ATTR_DEVICE_SYSTEM_NAME, 256, SCARD_S_SUCCESS, name},
        {"system name into a buffer of its size", SCARD_ATTR_DEVICE_SYSTEM_NAME, name.size(), SCARD_S_SUCCESS, name},
        {"system name into a buffer one byte short", SCARD_ATTR_DEVICE_SYSTEM_NAME, name.size() - 1,
         SCARD_E_INSUFFICIENT_BUFFER, ""},
        {"the driver's vendor name", SCARD_ATTR_VENDOR_NAME, 256, SCARD_S_SUCCESS, std::string("kestrova", 9)},
        {"an attribute nobody serves", 0x00012345, 256, SCARD_E_UNSUPPORTED_FEATURE, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes value;
        const std::int32_t result = mClient->getAttribute(c.id, c.capacity, value);
        EXPECT_EQ(static_cast<std::int32_t>(c.result), result) << resultText(result);
        EXPECT_EQ(c.value, std::string(value.begin(), value.end()));
    }
}

TEST_F(PcscdReaderTest, TwoClientsTransmittingAtOnceEachGetTheirOwnResponses)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (std::uint16_t count : {10, 2000})
        clients.emplace_back([&, count] {
            PcscClient client;
            if (client.connect(READER_NAME) != SCARD_S_SUCCESS)
            {
                ++wrong;
                return;
            }
            Bytes response;
            if (client.transmit(selectApplicationBytes(), response) != SCARD_S_SUCCESS)
                ++wrong;
            for (int i = 0; i < 20; ++i)
                if (client.transmit(answerBytes(count), response) != SCARD_S_SUCCESS ||
                    response != countingAnswerBytes(count))
                    ++wrong;
        });
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(0, wrong.load()) << mSandbox->transcript();
}

TEST_F(PcscdReaderTest, TrayShowsTheCardInUseWhileAClientHoldsItAndInsertedAfterwards)
{
    ChildProcess& tray = mSandbox->startTray();
    const std::size_t inserted = tray.waitForOutput("Card [E] inserted");
    ASSERT_NE(std::string::npos, inserted) << mSandbox->transcript();

    ASSERT_EQ(SCARD_S_SUCCESS, mClient->connect(READER_NAME));
    const std::size_t inUse = tray.waitForOutput("Card [E] in use", inserted);
    ASSERT_NE(std::string::npos, inUse) << mSandbox->transcript();

    ASSERT_EQ(SCARD_S_SUCCESS, mClient->disconnect());
    EXPECT_NE(std::string::npos, tray.waitForOutput("Card [E] inserted", inUse)) << mSandbox->transcript();
}

TEST_F(PcscdReaderTest, OrderlyStopWithACardConnectedLeavesNoExchangeFileAndNoMount)
{
    stopWithACardConnected(SIGINT);
}

// On SIGTERM the daemon ends with exit() at once, without closing its
// readers: the bridge closes the driver's reader on the way out.
TEST_F(PcscdReaderTest, AbruptStopWithACardConnectedLeavesNoExchangeFileAndNoMount)
{
    stopWithACardConnected(SIGTERM);
}

// Before any card came the driver holds the daemon's presence wait as a
// parked request. SIGTERM then too ends the daemon with exit(), and the
// bridge's exit handler runs the driver's removal and shut-down.
TEST(PcscdStopTest, AbruptStopBeforeAnyCardCameEndsTheDriverCleanly)
{
    std::optional<PcscdSandbox> sandbox;
    try
    {
        sandbox.emplace();
    }
    catch (const SandboxUnavailable& e)
    {
        GTEST_SKIP() << e.what();
    }
    // The driver logs when it parks the presence wait.
    const std::string log = sandbox->directory() + "/orvalrd.log";
    std::ofstream(sandbox->directory() + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/kestrova Tessaline/LogLevel")
        << "DEBUG\n";
    sandbox->startPcscd();
    const auto parked = [&] {
        std::ifstream file(log);
        const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        return text.find("is present: no active ks-Card present -> leave request pending") != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + CAP;
    while (!parked() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(parked()) << sandbox->transcript();

    EXPECT_TRUE(endedByItself(sandbox->stopPcscd(SIGTERM))) << sandbox->transcript();
    const std::string transcript = sandbox->transcript();
    EXPECT_NE(std::string::npos, transcript.find("reader kestrova Tessaline 0001 0 stopped (process exit)"))
        << transcript;
    EXPECT_EQ(std::string::npos, transcript.find("kestrova pcsc bridge: process exit")) << transcript;
}
