// The reader channel that the pcsc-lite bridge runs for its IFD handler:
// each call becomes the I/O control requests of the platform's smart card
// service, sent to the reader device through the channel's driver host. The
// device is the driver's own, linked into the test; the tests make a
// simulated card the active card as the card detection task does.

#include "ksPCSC/ReaderDevice.h"
#include "support/HostRequests.h"

#include <pcscbridge/ReaderChannel.h>

#include <host/DriverHost.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

using namespace reader_device_testing;
using chip_commands::answerBytes;
using chip_commands::countingAnswerBytes;
using kestrova::windows::pcsc::PendingRequestHolder;
using kestrova::windows::pcsc::pendingAbsentRequest;
using kestrova::windows::pcsc::pendingPresentRequest;
using platform::pcscbridge::ReaderChannel;
using Outcome = ReaderChannel::Outcome;
using Action = ReaderChannel::PowerAction;

namespace {

// A wait that only a change, a wake or a close can end within a test.
constexpr std::chrono::minutes LONG_WAIT{10};
constexpr std::size_t ATR_CAPACITY = 33;
constexpr std::uint32_t T1 = 1; // pcsc-lite's number of the protocol

bool eventually(const std::function<bool()>& condition)
{
    return ::eventually(condition, WAIT_CAP);
}

bool parked(const PendingRequestHolder& holder)
{
    Poco::FastMutex::ScopedLock lock(PendingRequestHolder::lock());
    return !holder.isEmpty();
}

template <class T>
bool ready(std::future<T>& future)
{
    return future.wait_for(WAIT_CAP) == std::future_status::ready;
}

std::string text(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

platform::host::HostOptions inTestDriver()
{
    platform::host::HostOptions options = testReaderDriverHostOptions();
    options.completionTimeout = std::chrono::seconds(10);
    return options;
}

} // namespace

/// The channel over the reader device, drive E: empty until insertCard().
/// Tear-down closes the channel and expects a clean run of the host.
class ReaderChannelTest : public ReaderDeviceTest
{
protected:
    void SetUp() override { mChannel = ReaderChannel::start(inTestDriver()); }

    void TearDown() override
    {
        if (mChannel)
        {
            EXPECT_EQ(std::vector<std::string>{}, mChannel->close());
        }
        mChannel.reset();
        ReaderDeviceTest::TearDown();
    }

    Outcome powerUp()
    {
        std::vector<std::uint8_t> atr;
        return mChannel->power(Action::Up, ATR_CAPACITY, atr);
    }
    Outcome transmit(const Bytes& apdu, std::vector<std::uint8_t>& response, std::size_t capacity = 65548,
                     std::uint32_t protocolNumber = T1)
    {
        return mChannel->transmit(protocolNumber, apdu.data(), apdu.size(), capacity, response);
    }
    /// A waitForChange on a thread of its own, parked in the driver.
    std::future<Outcome> parkedWait(const PendingRequestHolder& holder)
    {
        auto wait = std::async(std::launch::async, [this] { return mChannel->waitForChange(LONG_WAIT); });
        EXPECT_TRUE(eventually([&] { return parked(holder); }));
        return wait;
    }

    std::unique_ptr<ReaderChannel> mChannel;
};

TEST_F(ReaderChannelTest, NamesTheReaderAfterTheDriversAttributes)
{
    EXPECT_EQ("kestrova Tessaline 0001 0", mChannel->readerName());
}

TEST(ReaderChannelDeviceNameTest, ReadsTheLibraryAndTheClassId)
{
    const auto clsid = platform::guidFromString("{0F62C8DE-09D9-4FAD-9CD3-3FDA7EA95E0F}");
    ASSERT_TRUE(clsid);
    const struct { const char* name; std::string deviceName; std::string path; } cases[] = {
        {"bare class id", "/usr/lib/liborvalrd.so:0F62C8DE-09D9-4FAD-9CD3-3FDA7EA95E0F", "/usr/lib/liborvalrd.so"},
        {"quoted, with braces and blanks", "\"/opt/my drivers/liborvalrd.so:{0f62c8de-09d9-4fad-9cd3-3fda7ea95e0f}\"",
         "/opt/my drivers/liborvalrd.so"},
        {"colon in the path", "/odd:dir/liborvalrd.so:{0F62C8DE-09D9-4FAD-9CD3-3FDA7EA95E0F}", "/odd:dir/liborvalrd.so"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto options = ReaderChannel::parseDeviceName(c.deviceName);
        EXPECT_EQ(c.path, options.libraryPath);
        EXPECT_TRUE(options.driverClass == *clsid);
        EXPECT_EQ(nullptr, options.classObject);
    }
}

TEST(ReaderChannelDeviceNameTest, RefusesTextsWithoutLibraryOrClassId)
{
    const struct { const char* deviceName; const char* says; } cases[] = {
        {"", "is not PATH:CLASS-ID"},
        {"/usr/lib/liborvalrd.so", "is not PATH:CLASS-ID"},
        {":{0F62C8DE-09D9-4FAD-9CD3-3FDA7EA95E0F}", "is not PATH:CLASS-ID"},
        {"/usr/lib/liborvalrd.so:", "names no class id"},
        {"/usr/lib/liborvalrd.so:0F62C8DE", "names no class id"},
        {"\"/usr/lib/liborvalrd.so:{0F62C8DE-09D9-4FAD-9CD3-3FDA7EA95E0F}", "is not PATH:CLASS-ID"},
        {"\"", "is not PATH:CLASS-ID"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.deviceName);
        try
        {
            ReaderChannel::parseDeviceName(c.deviceName);
            ADD_FAILURE() << "accepted";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.says)) << e.what();
        }
    }
}

TEST(ReaderChannelStartTest, ReportsADriverLibraryThatCannotBeLoaded)
{
    try
    {
        ReaderChannel::start("/nonexistent/liborvalrd.so:{0F62C8DE-09D9-4FAD-9CD3-3FDA7EA95E0F}");
        ADD_FAILURE() << "started";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("/nonexistent/liborvalrd.so")) << e.what();
    }
}

TEST_F(ReaderChannelTest, PresenceFollowsTheActiveCard)
{
    EXPECT_EQ(Outcome::CardAbsent, mChannel->presence());
    insertCard();
    EXPECT_EQ(Outcome::CardPresent, mChannel->presence());
    ASSERT_EQ(Outcome::Success, powerUp());
    EXPECT_EQ(Outcome::CardPresent, mChannel->presence());
    makeInactive();
    EXPECT_EQ(Outcome::CardAbsent, mChannel->presence());
}

TEST_F(ReaderChannelTest, WaitEndsWhenTheCardComesAndWhenItGoes)
{
    ASSERT_EQ(Outcome::CardAbsent, mChannel->presence());
    auto arrival = parkedWait(pendingPresentRequest);
    insertCard();
    ASSERT_TRUE(ready(arrival));
    EXPECT_EQ(Outcome::Success, arrival.get());

    // The wait knows the card came and now waits for it to go, without
    // being told the reader's state in between.
    auto removal = parkedWait(pendingAbsentRequest);
    makeInactive();
    ASSERT_TRUE(ready(removal));
    EXPECT_EQ(Outcome::Success, removal.get());
    EXPECT_FALSE(parked(pendingPresentRequest));
}

TEST_F(ReaderChannelTest, WaitForACardThatCameBeforeItsRequestEndsAtOnce)
{
    ASSERT_EQ(Outcome::CardAbsent, mChannel->presence());
    insertCard(); // after the state was read, before the wait parks anything
    auto wait = std::async(std::launch::async, [this] { return mChannel->waitForChange(LONG_WAIT); });
    ASSERT_TRUE(ready(wait));
    EXPECT_EQ(Outcome::Success, wait.get());
    EXPECT_FALSE(parked(pendingPresentRequest));
}

TEST_F(ReaderChannelTest, WaitThatTimesOutTakesItsRequestBack)
{
    EXPECT_EQ(Outcome::Success, mChannel->waitForChange(std::chrono::milliseconds(20)));
    EXPECT_FALSE(parked(pendingPresentRequest));
    // The next wait still sees the card come.
    auto arrival = parkedWait(pendingPresentRequest);
    insertCard();
    ASSERT_TRUE(ready(arrival));
    EXPECT_EQ(Outcome::Success, arrival.get());
}

TEST_F(ReaderChannelTest, WakeEndsTheRunningWait)
{
    auto wait = parkedWait(pendingPresentRequest);
    mChannel->wake();
    ASSERT_TRUE(ready(wait));
    EXPECT_EQ(Outcome::Success, wait.get());
    EXPECT_FALSE(parked(pendingPresentRequest));
}

TEST_F(ReaderChannelTest, WakeBetweenTwoWaitsEndsTheNextWaitOnly)
{
    mChannel->wake();
    auto woken = std::async(std::launch::async, [this] { return mChannel->waitForChange(LONG_WAIT); });
    ASSERT_TRUE(ready(woken));
    EXPECT_EQ(Outcome::Success, woken.get());
    EXPECT_FALSE(parked(pendingPresentRequest));

    auto next = parkedWait(pendingPresentRequest); // parks: the wake was used up
    mChannel->wake();
    ASSERT_TRUE(ready(next));
}

TEST_F(ReaderChannelTest, PowerUpConnectsToTheCardAndPowerDownLetsGo)
{
    auto& card = insertCard();
    std::vector<std::uint8_t> atr{0xEE};
    ASSERT_EQ(Outcome::Success, mChannel->power(Action::Up, ATR_CAPACITY, atr));
    EXPECT_EQ(cardAtr(), atr);
    EXPECT_TRUE(card.exchangeFileExists());

    EXPECT_EQ(Outcome::Success, mChannel->power(Action::Down, ATR_CAPACITY, atr));
    EXPECT_TRUE(atr.empty());
    EXPECT_FALSE(card.exchangeFileExists());
}

TEST_F(ReaderChannelTest, ResetPowersUpACardThatIsNotPowered)
{
    auto& card = insertCard();
    std::vector<std::uint8_t> atr;
    ASSERT_EQ(Outcome::Success, mChannel->power(Action::Reset, ATR_CAPACITY, atr));
    EXPECT_EQ(cardAtr(), atr);
    EXPECT_TRUE(card.exchangeFileExists());
    // Powered now: a warm reset of the connected card.
    atr.clear();
    ASSERT_EQ(Outcome::Success, mChannel->power(Action::Reset, ATR_CAPACITY, atr));
    EXPECT_EQ(cardAtr(), atr);
}

TEST_F(ReaderChannelTest, PowerUpFailsWithoutACardOrRoomForTheAnswerToReset)
{
    std::vector<std::uint8_t> atr{0xEE};
    EXPECT_EQ(Outcome::PowerActionFailed, mChannel->power(Action::Up, ATR_CAPACITY, atr));
    EXPECT_TRUE(atr.empty());
    EXPECT_EQ(Outcome::PowerActionFailed, mChannel->power(Action::Reset, ATR_CAPACITY, atr));

    insertCard();
    atr.assign(1, 0xEE);
    EXPECT_EQ(Outcome::PowerActionFailed, mChannel->power(Action::Up, cardAtr().size() - 1, atr));
    EXPECT_TRUE(atr.empty());
}

TEST_F(ReaderChannelTest, SetProtocolTakesT1Only)
{
    insertCard();
    EXPECT_EQ(Outcome::CommunicationError, mChannel->setProtocol(SCARD_PROTOCOL_T1)); // not powered
    ASSERT_EQ(Outcome::Success, powerUp());
    EXPECT_EQ(Outcome::Success, mChannel->setProtocol(SCARD_PROTOCOL_T1));
    EXPECT_EQ(Outcome::ProtocolNotSupported, mChannel->setProtocol(SCARD_PROTOCOL_T0));
    EXPECT_EQ(Outcome::ProtocolNotSupported, mChannel->setProtocol(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
}

TEST_F(ReaderChannelTest, TransmitCarriesTheApduAndTheCardsResponse)
{
    insertCard();
    ASSERT_EQ(Outcome::Success, powerUp());
    std::vector<std::uint8_t> response;
    ASSERT_EQ(Outcome::Success, transmit(selectApplicationBytes(), response));
    EXPECT_EQ((Bytes{0x90, 0x00}), response);
    ASSERT_EQ(Outcome::Success, transmit(answerBytes(16), response));
    EXPECT_EQ(countingAnswerBytes(16), response);
}

TEST_F(ReaderChannelTest, TransmitCarriesExtendedApdus)
{
    insertCard();
    ASSERT_EQ(Outcome::Success, powerUp());
    std::vector<std::uint8_t> response;
    ASSERT_EQ(Outcome::Success, transmit(selectApplicationBytes(), response));

    // SELECT with 4000 bytes of command data (extended Lc): the chip read
    // the whole name and found no such application.
    Bytes longSelect{0x00, 0xA4, 0x04, 0x00, 0x00, 0x0F, 0xA0};
    longSelect.resize(longSelect.size() + 4000, 0x5A);
    ASSERT_EQ(Outcome::Success, transmit(longSelect, response));
    EXPECT_EQ((Bytes{0x6A, 0x82}), response);

    ASSERT_EQ(Outcome::Success, transmit(selectApplicationBytes(), response));
    // 4000 response bytes asked for with an extended Le.
    Bytes longAnswer = answerBytes(4000);
    longAnswer.insert(longAnswer.end(), {0x00, 0x00, 0x00});
    ASSERT_EQ(Outcome::Success, transmit(longAnswer, response));
    EXPECT_EQ(countingAnswerBytes(4000), response);
}

TEST_F(ReaderChannelTest, TransmitFailuresLeaveNoResponse)
{
    std::vector<std::uint8_t> response{0xEE};
    EXPECT_EQ(Outcome::CardAbsent, transmit(selectApplicationBytes(), response)); // no card connected
    EXPECT_TRUE(response.empty());

    insertCard();
    ASSERT_EQ(Outcome::Success, powerUp());
    ASSERT_EQ(Outcome::Success, transmit(selectApplicationBytes(), response));
    const struct { const char* name; Bytes apdu; std::size_t capacity; std::uint32_t protocol; Outcome outcome; } cases[] = {
        {"T=0", selectApplicationBytes(), 65548, 0, Outcome::CommunicationError},
        {"no APDU", {}, 65548, T1, Outcome::CommunicationError},
        {"response one byte too long", answerBytes(16), 17, T1, Outcome::InsufficientBuffer},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        response.assign(1, 0xEE);
        EXPECT_EQ(c.outcome, transmit(c.apdu, response, c.capacity, c.protocol));
        EXPECT_TRUE(response.empty());
    }
    ASSERT_EQ(Outcome::Success, transmit(answerBytes(16), response, 18));
    EXPECT_EQ(countingAnswerBytes(16), response);
}

TEST_F(ReaderChannelTest, ParallelTransmitsEachGetTheirOwnResponse)
{
    insertCard();
    ASSERT_EQ(Outcome::Success, powerUp());
    std::vector<std::uint8_t> response;
    ASSERT_EQ(Outcome::Success, transmit(selectApplicationBytes(), response));

    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (std::uint16_t count : {1, 100, 1000, 3000})
        clients.emplace_back([&, count] {
            std::vector<std::uint8_t> own;
            for (int i = 0; i < 10; ++i)
                if (transmit(answerBytes(count), own) != Outcome::Success || own != countingAnswerBytes(count))
                    ++wrong;
        });
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(0, wrong.load());
}

TEST_F(ReaderChannelTest, AttributesComeWholeFromTheDriver)
{
    std::vector<std::uint8_t> value;
    ASSERT_EQ(Outcome::Success, mChannel->getAttribute(SCARD_ATTR_VENDOR_NAME, 100, value));
    EXPECT_EQ(std::string("kestrova", 9), text(value));
    // Cut short it would be another name: refused instead.
    EXPECT_EQ(Outcome::InsufficientBuffer, mChannel->getAttribute(SCARD_ATTR_VENDOR_NAME, 8, value));
    EXPECT_TRUE(value.empty());
    ASSERT_EQ(Outcome::Success, mChannel->getAttribute(SCARD_ATTR_DEVICE_UNIT, 4, value));
    EXPECT_EQ((Bytes{0, 0, 0, 0}), value);
    EXPECT_EQ(Outcome::TagUnknown, mChannel->getAttribute(0x00012345, 100, value));

    insertCard();
    EXPECT_EQ(Outcome::CommunicationError, mChannel->getAttribute(SCARD_ATTR_ATR_STRING, 33, value));
    ASSERT_EQ(Outcome::Success, powerUp());
    ASSERT_EQ(Outcome::Success, mChannel->getAttribute(SCARD_ATTR_ATR_STRING, 33, value));
    EXPECT_EQ(cardAtr(), value);
}

TEST_F(ReaderChannelTest, SetAttributeTakesWhatTheDriverServes)
{
    const Bytes inUse{1, 0, 0, 0};
    EXPECT_EQ(Outcome::Success, mChannel->setAttribute(SCARD_ATTR_DEVICE_IN_USE, inUse.data(), inUse.size()));
    EXPECT_EQ(Outcome::TagUnknown, mChannel->setAttribute(SCARD_ATTR_VENDOR_NAME, inUse.data(), inUse.size()));
}

TEST_F(ReaderChannelTest, ControlRefusesTheReadersOwnCodes)
{
    auto wait = parkedWait(pendingPresentRequest);
    std::vector<std::uint8_t> output;
    EXPECT_EQ(Outcome::NotSupported, mChannel->control(IOCTL_SMARTCARD_IS_PRESENT, nullptr, 0, 0, output));
    const Bytes coldReset = le32(SCARD_COLD_RESET);
    EXPECT_EQ(Outcome::NotSupported,
              mChannel->control(IOCTL_SMARTCARD_POWER, coldReset.data(), coldReset.size(), 33, output));
    // The driver's answer to a code of its own choosing (pcsc-lite's
    // feature request): it serves none.
    EXPECT_EQ(Outcome::NotSupported, mChannel->control(0x42000D48, nullptr, 0, 256, output));

    // The wait kept its place in the driver.
    insertCard();
    ASSERT_TRUE(ready(wait));
    EXPECT_EQ(Outcome::Success, wait.get());
    EXPECT_EQ(Outcome::CardPresent, mChannel->presence());
    std::vector<std::uint8_t> response;
    EXPECT_EQ(Outcome::CardAbsent, transmit(selectApplicationBytes(), response)); // never powered
}

TEST_F(ReaderChannelTest, CloseEndsTheWaitTakesTheCardsPowerAndAnswersNothingMore)
{
    auto& card = insertCard();
    ASSERT_EQ(Outcome::Success, powerUp());
    ASSERT_TRUE(card.exchangeFileExists());
    auto wait = parkedWait(pendingAbsentRequest);

    EXPECT_EQ(std::vector<std::string>{}, mChannel->close());
    ASSERT_TRUE(ready(wait));
    wait.get();
    EXPECT_FALSE(card.exchangeFileExists());
    EXPECT_FALSE(card.exchangeDirectoryExists());

    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(Outcome::NoSuchDevice, mChannel->presence());
    EXPECT_EQ(Outcome::NoSuchDevice, mChannel->waitForChange(LONG_WAIT));
    EXPECT_EQ(Outcome::NoSuchDevice, powerUp());
    EXPECT_EQ(Outcome::NoSuchDevice, transmit(selectApplicationBytes(), bytes));
    EXPECT_EQ(Outcome::NoSuchDevice, mChannel->getAttribute(SCARD_ATTR_VENDOR_NAME, 100, bytes));
    EXPECT_EQ(std::vector<std::string>{}, mChannel->close()); // a second close finds nothing to do
}
