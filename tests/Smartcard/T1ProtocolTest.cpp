#include <Smartcard/SmartcardException.h>
#include <Smartcard/T1Protocol.h>

#include <cardsim/T1Card.h>
#include <platform/testing/ManualClock.h>

#include "support/ExpectThrow.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <thread>

using namespace kestrova;
using namespace kestrova::Smartcard;
using namespace kestrova::Smartcard::iso7816;
using cardsim::T1Card;

namespace {

const ByteString ATR = {0x3B, 0x00};

// A terminal wired straight to the card-side machine: each block sent is
// answered at once, and the answer can be read after its scripted delay.
class CardLink : public T1Protocol
{
public:
    T1Card card;
    std::vector<ByteString> sent;
    std::deque<std::int64_t> answerDelays;   // ms, one per answer, then 0
    int resets = 0;

protected:
    ResponseT1Tpdu receiveT1Tpdu(Poco::SharedPtr<Timeout> timeout) override
    {
        for (;;)
        {
            timeout->checkExpired();
            if (!mAnswers.empty() && platform::bootClockMicroseconds() >= mAnswers.front().readyAt)
            {
                const ByteString answer = mAnswers.front().bytes;
                mAnswers.pop_front();
                return ResponseT1Tpdu(answer.data(), answer.size());
            }
            Sleep(20);
        }
    }

    void transmitT1Tpdu(const CommandT1Tpdu& block) override
    {
        const ByteString bytes = block.serialize();
        sent.push_back(bytes);
        const T1Card::Bytes answer = card.exchange(bytes.data(), bytes.size());
        std::int64_t delay = 0;
        if (!answerDelays.empty())
        {
            delay = answerDelays.front();
            answerDelays.pop_front();
        }
        if (!answer.empty())
            mAnswers.push_back({ByteString(answer.begin(), answer.end()),
                                platform::bootClockMicroseconds() + delay * 1000});
    }

    Atr transceiveT1Reset() override
    {
        ++resets;
        mAnswers.clear();
        card.reset();
        return Atr::Create(ATR);
    }

private:
    struct Answer
    {
        ByteString bytes;
        std::int64_t readyAt;
    };
    std::deque<Answer> mAnswers;
};

ByteString block(Byte pcb, const ByteString& info = {})
{
    const T1Card::Bytes bytes = T1Card::block(0, pcb, T1Card::Bytes(info.begin(), info.end()));
    return ByteString(bytes.begin(), bytes.end());
}

T1Card::Bytes toCard(const ByteString& bytes)
{
    return T1Card::Bytes(bytes.begin(), bytes.end());
}

/// A case 3 command APDU of the given serialized size (short form up to 260).
CommandApdu commandOfSize(std::size_t size)
{
    ByteString bytes = {0x00, 0xD6, 0x00, 0x00};
    const std::size_t nc = size <= 260 ? size - 5 : size - 7;
    if (size <= 260)
        bytes += static_cast<Byte>(nc);
    else
        bytes += {0x00, static_cast<Byte>(nc >> 8), static_cast<Byte>(nc)};
    for (std::size_t i = 0; i < nc; ++i)
        bytes += static_cast<Byte>(i);
    return CommandApdu(bytes);
}

ByteString counting(std::size_t n)
{
    ByteString out;
    for (std::size_t i = 0; i < n; ++i)
        out += static_cast<Byte>(i * 7);
    return out;
}

const ByteString IFS_REQUEST = {0x00, 0xC1, 0x01, 0xFA, 0x3A};
const ByteString IFS_RESPONSE = {0x00, 0xE1, 0x01, 0xFA, 0x1A};

} // namespace

class T1ProtocolTest : public ::testing::Test
{
protected:
    // Sleep() returns at once and moves the boot clock that Timeout reads.
    platform::testing::ManualClock mClock;
    CardLink mLink;
};

TEST_F(T1ProtocolTest, SendsAShortApduAsOneBlock)
{
    const ByteString apdu = {0x00, 0xA4, 0x04, 0x00, 0x00};
    const ResponseApdu response = mLink.t1Transceive(CommandApdu(apdu));

    EXPECT_EQ((ByteString{0x90, 0x00}), response.serialize());
    ASSERT_EQ(1u, mLink.sent.size());
    EXPECT_EQ(block(0x00, apdu), mLink.sent[0]);
    EXPECT_EQ((ByteString{0x00, 0x00, 0x05, 0x00, 0xA4, 0x04, 0x00, 0x00, 0xA5}), mLink.sent[0]);
    EXPECT_EQ(0u, mClock.sleptMilliseconds());
}

TEST_F(T1ProtocolTest, SequenceNumbersCarryOnOverSeveralApdus)
{
    mLink.card.setApduHandler([](const T1Card::Bytes& command) {
        T1Card::Bytes answer = command;   // echo, chained above the default size 32
        answer.push_back(0x90);
        answer.push_back(0x00);
        return answer;
    });
    for (const std::size_t size : {5u, 251u, 40u, 600u, 5u})
    {
        SCOPED_TRACE(size);
        const CommandApdu command = commandOfSize(size);
        ByteString expected = command.serialize();
        expected += {0x90, 0x00};
        EXPECT_EQ(expected, mLink.t1Transceive(command).serialize());
    }
    EXPECT_EQ(5u, mLink.card.commands().size());
    EXPECT_EQ(0u, mLink.card.protocolErrors());
}

TEST_F(T1ProtocolTest, NegotiatesAndChainsOnlyAbove250Bytes)
{
    const CommandApdu fits = commandOfSize(250);
    mLink.t1Transceive(fits);
    ASSERT_EQ(1u, mLink.sent.size());
    EXPECT_EQ(block(0x00, fits.serialize()), mLink.sent[0]);

    const CommandApdu chained = commandOfSize(251);
    const ByteString bytes = chained.serialize();
    mLink.t1Transceive(chained);
    ASSERT_EQ(4u, mLink.sent.size());
    EXPECT_EQ(IFS_REQUEST, mLink.sent[1]);
    EXPECT_EQ(block(0x60, bytes.substr(0, 250)), mLink.sent[2]);   // N(S) 1, M 1
    EXPECT_EQ(block(0x00, bytes.substr(250)), mLink.sent[3]);      // N(S) 0, M 0
    ASSERT_EQ(2u, mLink.card.commands().size());
    EXPECT_EQ(toCard(bytes), mLink.card.commands()[1]);
    EXPECT_EQ(0u, mLink.card.protocolErrors());
}

TEST_F(T1ProtocolTest, CollectsAChainedAnswer)
{
    // Four pieces of 250, 250, 250 and 152 bytes: a terminal that toggled
    // its N(S) on every piece would end where it started.
    ByteString answer = counting(900);
    answer += {0x61, 0x10};
    mLink.card.setApduHandler([&](const T1Card::Bytes&) { return toCard(answer); });

    EXPECT_EQ(ATR, mLink.t1Reset().serialize());
    EXPECT_EQ(answer, mLink.t1Transceive(commandOfSize(5)).serialize());
    // IFS request, the command, then one R-block for each further piece,
    // naming the N(S) of the card's piece it wants.
    ASSERT_EQ(5u, mLink.sent.size());
    EXPECT_EQ(IFS_REQUEST, mLink.sent[0]);
    EXPECT_EQ(block(0x90), mLink.sent[2]);
    EXPECT_EQ(block(0x80), mLink.sent[3]);
    EXPECT_EQ(block(0x90), mLink.sent[4]);
    // The terminal's N(S) toggled once: the next command carries 1.
    mLink.card.setApduHandler({});
    mLink.t1Transceive(commandOfSize(5));
    EXPECT_EQ(0x40, mLink.sent.back()[1]);
    EXPECT_EQ(0u, mLink.card.protocolErrors());
}

TEST_F(T1ProtocolTest, RefusesAChainedAnswerAbove65538Bytes)
{
    const struct
    {
        std::size_t size;
        bool accepted;
    } cases[] = {{65538, true}, {65539, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.size);
        CardLink link;
        link.card.setApduHandler([&](const T1Card::Bytes&) { return T1Card::Bytes(c.size, 0x90); });
        link.t1Reset();
        if (c.accepted)
            EXPECT_EQ(c.size, link.t1Transceive(commandOfSize(5)).serializedSize());
        else
            expectThrowWithText<T1ProtocolException>([&] { link.t1Transceive(commandOfSize(5)); },
                                                     "chained response exceeds 65538 bytes");
    }
}

TEST_F(T1ProtocolTest, StopsACardThatNeverEndsItsChain)
{
    // Answers every block with an empty I-block that announces more.
    class EndlessChain : public CardLink
    {
    protected:
        void transmitT1Tpdu(const CommandT1Tpdu& command) override
        {
            sent.push_back(command.serialize());
            mNs = !mNs;
            mNext = block(mNs ? 0x60 : 0x20);
        }
        ResponseT1Tpdu receiveT1Tpdu(Poco::SharedPtr<Timeout>) override
        {
            return ResponseT1Tpdu(mNext.data(), mNext.size());
        }

    private:
        bool mNs = true;
        ByteString mNext;
    };
    EndlessChain link;
    expectThrowWithText<T1ProtocolException>([&] { link.t1Transceive(commandOfSize(5)); },
                                             "chained response exceeds 65538 blocks");
    EXPECT_EQ(1u + 65538u, link.sent.size());   // the command and 65,538 R-blocks
}

TEST_F(T1ProtocolTest, ResendsTheCommandBlockOnceAfterAnErrorBlock)
{
    const ByteString command = block(0x00, commandOfSize(5).serialize());
    const ByteString wtxAnswer = block(0xE3, {0x01});
    const struct
    {
        const char* name;
        std::vector<T1Card::Fault> faults;
        std::vector<ByteString> sent;
        bool succeeds;
    } cases[] = {
        {"one error", {T1Card::Fault::errorBlock(1)}, {command, command}, true},
        {"error 2", {T1Card::Fault::errorBlock(2)}, {command, command}, true},
        {"two errors", {T1Card::Fault::errorBlock(1), T1Card::Fault::errorBlock(2)}, {command, command}, false},
        // After a waiting-time answer the command block goes again, not the answer.
        {"error after waiting time", {T1Card::Fault::waitingTimeRequest(1), T1Card::Fault::errorBlock(1)},
         {command, wtxAnswer, command}, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CardLink link;
        for (const auto& fault : c.faults)
            link.card.addFault(fault);
        if (c.succeeds)
            EXPECT_EQ((ByteString{0x90, 0x00}), link.t1Transceive(commandOfSize(5)).serialize());
        else
            expectThrowWithText<IOException>([&] { link.t1Transceive(commandOfSize(5)); },
                                             "T=1 protocol reset needed");
        EXPECT_EQ(c.sent, link.sent);
    }
}

TEST_F(T1ProtocolTest, ResendsItsRBlockOnceWhileCollectingTheCardsChain)
{
    // An answer in two pieces; the R-block that asks for the second one
    // is answered with error blocks.
    ByteString answer = counting(300);
    answer += {0x90, 0x00};
    const ByteString ask = block(0x90);
    const struct
    {
        const char* name;
        std::vector<T1Card::Fault> faults;
        bool succeeds;
    } cases[] = {
        {"one error", {T1Card::Fault::none(), T1Card::Fault::errorBlock(1)}, true},
        {"two errors", {T1Card::Fault::none(), T1Card::Fault::errorBlock(1), T1Card::Fault::errorBlock(2)}, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CardLink link;
        link.card.setApduHandler([&](const T1Card::Bytes&) { return toCard(answer); });
        link.t1Reset();
        for (const auto& fault : c.faults)
            link.card.addFault(fault);
        if (c.succeeds)
            EXPECT_EQ(answer, link.t1Transceive(commandOfSize(5)).serialize());
        else
            expectThrowWithText<IOException>([&] { link.t1Transceive(commandOfSize(5)); },
                                             "T=1 protocol reset needed");
        // IFS request, the command, the R-block and its one resend.
        ASSERT_EQ(4u, link.sent.size());
        EXPECT_EQ(ask, link.sent[2]);
        EXPECT_EQ(ask, link.sent[3]);
        EXPECT_EQ(0u, link.card.protocolErrors());
    }
}

TEST_F(T1ProtocolTest, AWaitingTimeRequestStretchesTheWait)
{
    using Fault = T1Card::Fault;
    const Fault answerNow = Fault::raw(toCard(block(0x00, {0x90, 0x00})));
    const struct
    {
        const char* name;
        std::vector<Fault> faults;
        std::vector<std::int64_t> delaysMs;   // of the card's answers, in order
        bool answered;
        std::uint64_t sleptMs;
    } cases[] = {
        {"plain wait ends at 12.5 s", {}, {20000}, false, 12500},
        {"times 2 waits 25 s", {Fault::waitingTimeRequest(2)}, {0, 20000}, true, 20000},
        {"the latest multiplier holds", {Fault::waitingTimeRequest(2), Fault::waitingTimeRequest(1)},
         {0, 0, 12520}, false, 12500},
        {"times 0 gives an expired deadline", {Fault::waitingTimeRequest(0)}, {0, 20}, false, 0},
        {"no INF gives an expired deadline too", {Fault::waitingTimeRequestWithoutInfo()}, {0, 20},
         false, 0},
        {"the answer repeats the card's NAD", {Fault::waitingTimeRequest(2, 0x12)}, {0, 20000}, true,
         20000},
        {"the multiplier outlives an error block and the resend",
         {Fault::waitingTimeRequest(2), Fault::errorBlock(1), answerNow}, {0, 0, 20000}, true, 20000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        platform::testing::ManualClock clock;
        CardLink link;
        for (const auto& fault : c.faults)
            link.card.addFault(fault);
        link.answerDelays.assign(c.delaysMs.begin(), c.delaysMs.end());
        if (c.answered)
            EXPECT_EQ((ByteString{0x90, 0x00}), link.t1Transceive(commandOfSize(5)).serialize());
        else
            expectThrowWithText<TimeoutException>([&] { link.t1Transceive(commandOfSize(5)); },
                                                  "T=1 transceive timeout expired");
        EXPECT_EQ(c.sleptMs, clock.sleptMilliseconds());
        // Each request was answered with the same block under PCB E3.
        for (std::size_t i = 0; i < c.faults.size(); ++i)
        {
            const Fault& f = c.faults[i];
            if (f.kind != Fault::WAITING_TIME_REQUEST)
                continue;
            const T1Card::Bytes echo = T1Card::block(f.nad, 0xE3, f.bytes);
            EXPECT_EQ(ByteString(echo.begin(), echo.end()), link.sent.at(i + 1));
        }
        EXPECT_EQ(0u, link.card.protocolErrors());
    }
}

TEST_F(T1ProtocolTest, AWaitingTimeRequestDuringTheSizeNegotiationIsAnswered)
{
    mLink.card.addFault(T1Card::Fault::waitingTimeRequest(1));
    const CommandApdu chained = commandOfSize(251);
    EXPECT_EQ((ByteString{0x90, 0x00}), mLink.t1Transceive(chained).serialize());
    ASSERT_EQ(4u, mLink.sent.size());
    EXPECT_EQ(IFS_REQUEST, mLink.sent[0]);
    EXPECT_EQ(block(0xE3, {0x01}), mLink.sent[1]);
    EXPECT_EQ(toCard(chained.serialize()), mLink.card.commands().at(0));
    EXPECT_EQ(0u, mLink.card.protocolErrors());
}

TEST_F(T1ProtocolTest, AFailedExchangeLeavesTheSequenceNumberAsItWas)
{
    using Fault = T1Card::Fault;
    const struct
    {
        const char* name;
        int exchangesBefore;   // successful ones, each toggling N(S) once
        std::vector<Fault> faults;
        std::size_t apduSize;
        Byte nextNs;           // N(S) bit of the next I-block sent
    } cases[] = {
        {"answer with a bad check byte, N(S) 0", 0, {Fault::wrongCheckByte()}, 5, 0x00},
        {"answer with a bad check byte, N(S) 1", 1, {Fault::wrongCheckByte()}, 5, 0x40},
        {"no answer, N(S) 1", 1, {Fault::silence()}, 5, 0x40},
        {"acknowledgement repeating N(S) 0", 0, {Fault::raw({0x00, 0x80, 0x00, 0x80})}, 5, 0x00},
        // The first piece was acknowledged: N(S) moved on once, then stays.
        {"second piece refused", 0, {Fault::none(), Fault::none(), Fault::errorBlock(3)}, 251, 0x40},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        platform::testing::ManualClock clock;
        CardLink link;
        for (int i = 0; i < c.exchangesBefore; ++i)
            link.t1Transceive(commandOfSize(5));
        for (const auto& fault : c.faults)
            link.card.addFault(fault);
        EXPECT_ANY_THROW(link.t1Transceive(commandOfSize(c.apduSize)));
        const std::size_t next = link.sent.size();
        try
        {
            link.t1Transceive(commandOfSize(5));
        }
        catch (const std::exception&)
        {
            // The card is out of step now; only the block sent matters here.
        }
        ASSERT_LT(next, link.sent.size());
        EXPECT_EQ(c.nextNs, link.sent[next][1]);
    }
}

TEST_F(T1ProtocolTest, EndsTheExchangeOnProtocolBreaches)
{
    using Fault = T1Card::Fault;
    using Check = std::function<void(CardLink&)>;
    const auto fails = [](auto exception, std::size_t apduSize, const char* text) -> Check {
        using E = decltype(exception);
        return [=](CardLink& link) {
            expectThrowWithText<E>([&] { link.t1Transceive(commandOfSize(apduSize)); }, text);
        };
    };
    const struct
    {
        const char* name;
        std::vector<Fault> faults;
        Check check;
        std::size_t blocksSent;
    } cases[] = {
        {"wrong check byte, no R-block sent", {Fault::wrongCheckByte()},
         fails(IOException(""), 5, "response T1Tpdu has invalid crc"), 1},
        {"unexpected S-block", {Fault::unexpectedSBlock(0xC2)},
         fails(IOException(""), 5, "unexpected response T=1 TPDU. unexpected SBlock type."), 1},
        {"R-block error 3", {Fault::errorBlock(3)},
         fails(IOException(""), 5, "unexpected response T=1 TPDU. unexpected RBlock type."), 1},
        {"acknowledgement repeats our N(S)", {Fault::raw({0x00, 0x80, 0x00, 0x80})},
         fails(T1ProtocolException(""), 5, "unexpected next sequence number"), 1},
        {"chunk acknowledged with N(R) 0", {Fault::none(), Fault::raw({0x00, 0x80, 0x00, 0x80})},
         fails(T1ProtocolException(""), 251, "unexpected next sequence number"), 2},
        {"I-block before the last chunk", {Fault::none(), Fault::raw(toCard(block(0x00, {0x90, 0x00})))},
         fails(T1ProtocolException(""), 251, "IBlock as response while chaining"), 2},
        {"last chunk acknowledged only", {Fault::raw({0x00, 0x90, 0x00, 0x90})},
         fails(T1ProtocolException(""), 5, "no response received"), 1},
        {"IFS response to a chunk", {Fault::raw(toCard(IFS_RESPONSE))},
         fails(InvalidStateException(""), 5, "unexpected sblock"), 1},
        {"R-block inside the card's chain",
         {Fault::raw(toCard(block(0x20, {0x01}))), Fault::raw({0x00, 0x90, 0x00, 0x90})},
         fails(InvalidStateException(""), 5, "unexpected block type"), 2},
        {"IFS answer FE", {Fault::wrongIfsAnswer(0xFE)},
         fails(ChainingRequestFailedT1ProtocolException(""), 251,
               "prepare chaining failed. unexpected response T1Tpdu."),
         1},
        {"silence", {Fault::silence()}, fails(TimeoutException(""), 5, "T=1 transceive timeout expired"), 1},
        {"answer too short for a response APDU", {Fault::raw(toCard(block(0x00, {0x90})))},
         fails(InvalidParameterException(""), 5, "wrong length (1)"), 1},
        {"unparsable block", {Fault::raw({0x00, 0x00, 0x05, 0x00})},
         fails(InvalidParameterException(""), 5, "buffer size (4) to small for calculated length (9)"), 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CardLink link;
        for (const auto& fault : c.faults)
            link.card.addFault(fault);
        c.check(link);
        EXPECT_EQ(c.blocksSent, link.sent.size());
    }
}

TEST_F(T1ProtocolTest, ResetRestartsTheSequenceNumbers)
{
    mLink.t1Transceive(commandOfSize(5));
    EXPECT_EQ(0x00, mLink.sent.back()[1]);
    // The card resets too, so a terminal that kept N(S) 1 would be refused.
    EXPECT_EQ(ATR, mLink.t1Reset().serialize());
    EXPECT_EQ(1, mLink.resets);
    EXPECT_EQ(IFS_REQUEST, mLink.sent.back());
    mLink.t1Transceive(commandOfSize(5));
    EXPECT_EQ(0x00, mLink.sent.back()[1]);
    EXPECT_EQ(0u, mLink.card.protocolErrors());

    mLink.card.addFault(T1Card::Fault::wrongIfsAnswer(0x20));
    expectThrowWithText<ChainingRequestFailedT1ProtocolException>(
        [&] { mLink.t1Reset(); }, "prepare chaining failed. unexpected response T1Tpdu.");
}

TEST_F(T1ProtocolTest, OneExchangeAtATimeAcrossThreads)
{
    // Each thread runs whole APDU exchanges; the card refuses any block out
    // of turn, so interleaved blocks from two exchanges would show up as
    // protocol errors or failed exchanges.
    class CheckedLink : public CardLink
    {
    public:
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};

    protected:
        void transmitT1Tpdu(const CommandT1Tpdu& block) override
        {
            if (inside.fetch_add(1) != 0)
                overlapped = true;
            CardLink::transmitT1Tpdu(block);
            inside.fetch_sub(1);
        }
    };
    CheckedLink link;
    link.card.setApduHandler([](const T1Card::Bytes& command) { return command; });
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
            {
                try
                {
                    const CommandApdu command = commandOfSize(t % 2 == 0 ? 5 : 300);
                    if (link.t1Transceive(command).serialize() != command.serialize())
                        ++failures;
                }
                catch (const std::exception&)
                {
                    ++failures;
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_FALSE(link.overlapped.load());
    EXPECT_EQ(0u, link.card.protocolErrors());
    EXPECT_EQ(200u, link.card.commands().size());
}

TEST_F(T1ProtocolTest, LogsErrorBlocksAndDumpsARefusedBlock)
{
    LogCapture capture(PRIO_DEBUG);
    mLink.card.addFault(T1Card::Fault::errorBlock(1));
    mLink.card.addFault(T1Card::Fault::wrongCheckByte());
    expectThrowWithText<IOException>([&] { mLink.t1Transceive(commandOfSize(5)); },
                                     "response T1Tpdu has invalid crc");
    EXPECT_TRUE(capture.contains("response T=1 TPDU error (errorCount = 0)"));
    EXPECT_TRUE(capture.contains("send again"));
    EXPECT_TRUE(capture.contains("IOException: response T1Tpdu has invalid crc"));
    // The refused block follows as a hex dump: its text, then its one row.
    const std::vector<std::string> lines = capture.lines();
    const auto dump = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(", response T=1 TPDU") != std::string::npos
               && line.find("error") == std::string::npos;
    });
    ASSERT_NE(lines.end(), dump);
    ASSERT_NE(lines.end(), dump + 1);
    EXPECT_NE(std::string::npos, dump[1].find("0000  00 00 02 90 00 6D"));
}
