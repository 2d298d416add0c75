// IOCTL_SMARTCARD_TRANSMIT through the framework to simulated cards: the
// header in and out, the refusals, the growth of the work buffers, a card
// pulled on the way, and parallel requests that must not see each other's
// bytes.

#include "ReaderDevice.h"

#include <kestrova/Logger.h>

#include <platform/NtStatus.h>

#include "Foundation/LogLines.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace reader_device_testing;
using kestrova::PRIO_DEBUG;
using kestrova::windows::pcsc::CMyDeviceTestPeer;
using testing_logs::loggedAt;

namespace {

const Bytes OUTPUT_HEADER{0x02, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00};

Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// An extended case-4 APDU of exactly size bytes: 00 EE 00 00, 00 Lc Lc,
/// the data, Le Le.
Bytes extendedApdu(std::size_t size)
{
    const std::size_t lc = size - 9;
    Bytes apdu{0x00, 0xEE, 0x00, 0x00, 0x00, static_cast<BYTE>(lc >> 8), static_cast<BYTE>(lc)};
    for (std::size_t i = 0; i < lc; ++i)
        apdu.push_back(static_cast<BYTE>(i * 7));
    apdu.push_back(0x00);
    apdu.push_back(0x00);
    return apdu;
}

/// The chip's answer of length bytes (80 5A with P1 P2 = length).
Bytes answerOfLength(unsigned length)
{
    return {0x80, cardsim::Iso7816Chip::INS_ANSWER_LENGTH, static_cast<BYTE>(length >> 8),
            static_cast<BYTE>(length)};
}

/// Answers every command with its own data and 90 00.
class EchoChip : public cardsim::Chip
{
public:
    cardsim::Bytes reset() override { return cardsim::Iso7816Chip::defaultAtr(); }
    void powerOff() override {}
    cardsim::Bytes process(const cardsim::Bytes& apdu) override
    {
        cardsim::Bytes data;
        if (!cardsim::commandData(apdu, data))
            return {0x67, 0x00};
        data.push_back(0x90);
        data.push_back(0x00);
        return data;
    }
};

} // namespace

class CMyDeviceTransmitTest : public ReaderDeviceTest
{
protected:
    void SetUp() override
    {
        ReaderDeviceTest::SetUp();
        mDevice = device();
    }
    void TearDown() override
    {
        mDevice.reset();
        ReaderDeviceTest::TearDown();
    }

    RequestResult transmit(const Bytes& input, SIZE_T outputSize = 300)
    {
        return ioctl(IOCTL_SMARTCARD_TRANSMIT, input, outputSize);
    }
    bool buffersEmpty() { return CMyDeviceTestPeer(*mDevice).buffersEmpty(); }
    std::pair<ULONG, ULONG> capacities() { return CMyDeviceTestPeer(*mDevice).capacities(); }

    ComPtr<kestrova::windows::pcsc::CMyDevice> mDevice;
};

TEST_F(CMyDeviceTransmitTest, SendsTheApduBehindTheHeaderAndAnswersWithHeaderAndResponse)
{
    cardsim::Card& card = insertCard();
    ASSERT_EQ(S_OK, powerUp().status);
    LogCapture capture(PRIO_DEBUG);
    card.clearRecord();

    RequestResult result = transmit(transmitInput(selectApplicationBytes()));
    EXPECT_EQ(S_OK, result.status);
    EXPECT_EQ(concat(OUTPUT_HEADER, {0x90, 0x00}), result.output);
    // The handler's test, the internal reader's two, then the APDU.
    using cardsim::Card;
    EXPECT_EQ((std::vector<cardsim::Bytes>{Card::GET_STATUS, Card::GET_STATUS, Card::GET_STATUS,
                                           selectApplicationBytes()}),
              card.commands());
    EXPECT_TRUE(loggedAt(capture, "Debug", "transmit: C-APDU:"));
    EXPECT_TRUE(loggedAt(capture, "Debug", "*m_pabCApduBuf + sizeof( SCARD_IO_REQUEST ): "));
    EXPECT_TRUE(loggedAt(capture, "Debug", "transceive: R-APDU:"));
    EXPECT_TRUE(loggedAt(capture, "Debug", "*m_pabRApduBuf + sizeof( SCARD_IO_REQUEST ): "));

    // The header's second field is not looked at; the APDU goes out in its
    // canonical form (an extended Le of 256 is sent short).
    Bytes input = transmitInput({0x80, cardsim::Iso7816Chip::INS_ANSWER_LENGTH, 0x01, 0x00, 0x00, 0x01, 0x00});
    input[4] = 0x55;
    result = transmit(input, 8 + 258);
    EXPECT_EQ(S_OK, result.status);
    ASSERT_EQ(8u + 258u, result.information);
    EXPECT_EQ(OUTPUT_HEADER, Bytes(result.output.begin(), result.output.begin() + 8));
    EXPECT_EQ(0xFF, result.output[8 + 255]);
    EXPECT_EQ((Bytes{0x90, 0x00}), Bytes(result.output.end() - 2, result.output.end()));
    EXPECT_EQ((cardsim::Bytes{0x80, cardsim::Iso7816Chip::INS_ANSWER_LENGTH, 0x01, 0x00, 0x00}),
              card.commands().back());
    EXPECT_TRUE(buffersEmpty());
}

TEST_F(CMyDeviceTransmitTest, RefusesWhatCannotBeSentAndLeavesTheBuffersEmpty)
{
    cardsim::Card& card = insertCard();
    ASSERT_EQ(S_OK, powerUp().status);
    LogCapture capture(PRIO_DEBUG);
    const struct
    {
        const char* name;
        Bytes input;
        const char* errorLine;
        std::size_t cardCommands; // presence probes included
        const char* earlierErrorLine = nullptr;
    } cases[] = {
        {"protocol T=0", transmitInput(selectApplicationBytes(), SCARD_PROTOCOL_T0), "transmit: invalid protocol", 1},
        {"protocol mask", transmitInput(selectApplicationBytes(), SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1),
         "transmit: invalid protocol", 1},
        {"no input", {}, "transmit: setting up the APDU from request failed", 1, "GetInputMemory() failed"},
        {"seven bytes", {0x02, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00},
         "transmit: setting up the APDU from request failed", 1},
        {"header alone", transmitInput({}), "transceive failed", 1},
        {"Lc beyond the data", transmitInput({0x00, 0xA4, 0x04, 0x00, 0x05, 0x01, 0x02}), "transceive failed", 1},
        {"too long for the card's block", transmitInput(extendedApdu(5000)), "transceive failed", 3},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        capture.clear();
        card.clearRecord();
        const RequestResult result = transmit(c.input);
        EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, result.status);
        EXPECT_EQ(0u, result.information);
        EXPECT_TRUE(loggedAt(capture, "Error", c.errorLine));
        if (c.earlierErrorLine != nullptr)
        {
            EXPECT_TRUE(loggedAt(capture, "Error", c.earlierErrorLine));
        }
        EXPECT_EQ(c.cardCommands, card.commands().size());
        EXPECT_TRUE(buffersEmpty());
    }
    EXPECT_EQ(S_OK, transmit(transmitInput(selectApplicationBytes())).status) << "the connection stays";
}

// The buffers hold 65544 bytes at first: the header and 64 KiB. A larger
// input grows both to the input rounded up to 128, plus 8, and the response
// room with them; they never shrink.
TEST_F(CMyDeviceTransmitTest, GrowsBothBuffersForALargerInputAndKeepsThem)
{
    insertV1Card(); // T=1 chains commands and answers of any length
    ASSERT_EQ(S_OK, powerUp().status);
    ASSERT_EQ(S_OK, transmit(transmitInput(selectApplicationBytes())).status);
    const Bytes longest = transmitInput(answerOfLength(0xFFFF));
    const SIZE_T room = 8 + 0xFFFF + 2;

    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, transmit(longest, room).status)
        << "a response of 65537 bytes does not fit the 65536 bytes of room";
    EXPECT_EQ((std::pair<ULONG, ULONG>{65544, 65544}), capacities());

    RequestResult result = transmit(transmitInput(extendedApdu(65536)));
    EXPECT_EQ(S_OK, result.status);
    EXPECT_EQ(concat(OUTPUT_HEADER, {0x6D, 0x00}), result.output);
    EXPECT_EQ((std::pair<ULONG, ULONG>{65544, 65544}), capacities()) << "65544 bytes fit";

    result = transmit(transmitInput(extendedApdu(65537)));
    EXPECT_EQ(S_OK, result.status);
    EXPECT_EQ((std::pair<ULONG, ULONG>{65672, 65672}), capacities());

    result = transmit(longest, room);
    EXPECT_EQ(S_OK, result.status);
    ASSERT_EQ(room, result.information);
    EXPECT_EQ(0xFE, result.output[8 + 0xFFFE]);
    EXPECT_EQ((std::pair<ULONG, ULONG>{65672, 65672}), capacities()) << "a smaller input keeps the size";
    EXPECT_TRUE(buffersEmpty());
}

TEST_F(CMyDeviceTransmitTest, ACardPulledBeforeOrDuringTheExchangeFailsTheRequest)
{
    cardsim::Card& card = insertCard();
    ASSERT_EQ(S_OK, powerUp().status);
    cardsim::Script pullOnSelect;
    pullOnSelect.reply = cardsim::Script::Reply::PULL_CARD;
    pullOnSelect.applies = [](const cardsim::Bytes& apdu) { return apdu == selectApplicationBytes(); };
    pullOnSelect.times = 1;
    card.setScript(pullOnSelect);

    RequestResult result = transmit(transmitInput(selectApplicationBytes()));
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, result.status);
    EXPECT_EQ(0u, result.information);
    EXPECT_TRUE(buffersEmpty());
    EXPECT_EQ(STATUS_NO_MEDIA, transmit(transmitInput(selectApplicationBytes())).status);

    card.reinsert();
    ASSERT_EQ(S_OK, powerUp().status);
    card.pull();
    EXPECT_EQ(STATUS_NO_MEDIA, transmit(transmitInput(selectApplicationBytes())).status);
}

// The work buffers stay locked while the card works on the command, so that
// no other TRANSMIT can write its APDU over this one's or read this one's
// response.
TEST_F(CMyDeviceTransmitTest, KeepsTheWorkBuffersLockedWhileTheCardAnswers)
{
    cardsim::Card& card = insertCard();
    ASSERT_EQ(S_OK, powerUp().status);
    std::atomic<int> unlockedExchanges{0};
    cardsim::Script watch;
    watch.applies = [this, &unlockedExchanges](const cardsim::Bytes& apdu) {
        if (apdu == selectApplicationBytes() && CMyDeviceTestPeer(*mDevice).buffersLockIsFree())
            ++unlockedExchanges;
        return false;
    };
    card.setScript(watch);
    ASSERT_EQ(S_OK, transmit(transmitInput(selectApplicationBytes())).status);
    EXPECT_EQ(1u, card.count(selectApplicationBytes()));
    EXPECT_EQ(0, unlockedExchanges.load());
}

// Without one request at a time in the work buffers, one application's APDU
// mixes with another's and one reads the other's response.
TEST_F(CMyDeviceTransmitTest, ParallelRequestsEachGetTheirOwnResponse)
{
    insertCard(cardsim::Generation::V4, true, std::make_shared<EchoChip>());
    ASSERT_EQ(S_OK, powerUp().status);
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 25;
    std::atomic<int> wrong{0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS; ++round)
            {
                // Lengths differ, so that a longer APDU's tail would show in
                // a shorter one that read it.
                Bytes data(static_cast<std::size_t>(16 + 29 * t + round), static_cast<BYTE>(t * 16 + round % 16));
                const Bytes apdu = concat({0x00, 0xEE, 0x00, 0x00, static_cast<BYTE>(data.size())}, data);
                const RequestResult result = transmit(transmitInput(apdu));
                if (result.status != S_OK || result.output != concat(concat(OUTPUT_HEADER, data), {0x90, 0x00}))
                {
                    ++wrong;
                    std::lock_guard<std::mutex> lock(failuresMutex);
                    failures.push_back("thread " + std::to_string(t) + " round " + std::to_string(round));
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, wrong.load()) << (failures.empty() ? "" : failures.front());
    EXPECT_TRUE(buffersEmpty());
}
