#include <cardsim/T1Card.h>

#include <gtest/gtest.h>

using cardsim::T1Card;
using Bytes = T1Card::Bytes;

namespace {

Bytes block(std::uint8_t pcb, const Bytes& info = {})
{
    return T1Card::block(0, pcb, info);
}

Bytes counting(std::size_t n)
{
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(i);
    return out;
}

} // namespace

TEST(T1CardTest, BuildsBlocksWithTheirCheckByte)
{
    EXPECT_EQ((Bytes{0x00, 0xC1, 0x01, 0xFA, 0x3A}), block(0xC1, {0xFA}));
    EXPECT_EQ((Bytes{0x00, 0x00, 0x02, 0x90, 0x00, 0x92}), block(0x00, {0x90, 0x00}));
}

TEST(T1CardTest, AlternatesSequenceNumbersOverSeveralCommands)
{
    T1Card card;
    // Terminal and card numbers both start at 0 and toggle with each I-block.
    EXPECT_EQ(block(0x00, {0x90, 0x00}), card.exchange(block(0x00, {0x00, 0xA4, 0x04, 0x00})));
    EXPECT_EQ(block(0x40, {0x90, 0x00}), card.exchange(block(0x40, {0x00, 0xB0, 0x00, 0x00})));
    EXPECT_EQ(block(0x00, {0x90, 0x00}), card.exchange(block(0x00, {0x00, 0xB0, 0x00, 0x01})));
    EXPECT_EQ(3u, card.commands().size());
    EXPECT_EQ(0u, card.protocolErrors());

    card.reset();
    EXPECT_EQ(block(0x00, {0x90, 0x00}), card.exchange(block(0x00, {0x00, 0xA4, 0x04, 0x00})));
    EXPECT_EQ(0u, card.protocolErrors());
}

TEST(T1CardTest, AssemblesAChainedCommandAndChainsItsAnswer)
{
    T1Card card([](const Bytes& command) {
        Bytes answer = counting(command.size() + 40);
        answer.push_back(0x90);
        answer.push_back(0x00);
        return answer;
    });
    const Bytes command = counting(300);
    EXPECT_EQ(block(0xE1, {0xFA}), card.exchange(block(0xC1, {0xFA})));
    EXPECT_EQ(0xFA, card.ifsd());

    // Each piece with M = 1 is acknowledged with N(R) of the next one.
    EXPECT_EQ(block(0x90), card.exchange(block(0x20, Bytes(command.begin(), command.begin() + 250))));
    // The answer (342 bytes) comes back in pieces of the terminal's size.
    Bytes answer = counting(340);
    answer.push_back(0x90);
    answer.push_back(0x00);
    EXPECT_EQ(block(0x20, Bytes(answer.begin(), answer.begin() + 250)),
              card.exchange(block(0x40, Bytes(command.begin() + 250, command.end()))));
    ASSERT_EQ(1u, card.commands().size());
    EXPECT_EQ(command, card.commands()[0]);

    // A repeat request (N(R) = the piece's own number) gets the same piece.
    EXPECT_EQ(block(0x20, Bytes(answer.begin(), answer.begin() + 250)), card.exchange(block(0x80)));
    EXPECT_EQ(block(0x40, Bytes(answer.begin() + 250, answer.end())), card.exchange(block(0x90)));
    EXPECT_EQ(0u, card.protocolErrors());

    // The next command carries N(S) 0 again; the card's next N(S) is 0.
    Bytes shortAnswer = counting(42);
    shortAnswer.push_back(0x90);
    shortAnswer.push_back(0x00);
    EXPECT_EQ(block(0x00, shortAnswer), card.exchange(block(0x00, {0x00, 0x01})));
}

TEST(T1CardTest, DefaultSizeChainsAnswersInPiecesOf32)
{
    T1Card card([](const Bytes&) { return counting(40); });
    EXPECT_EQ(block(0x20, counting(32)), card.exchange(block(0x00, {0x00, 0xA4, 0x00, 0x00})));
    Bytes tail = counting(40);
    tail.erase(tail.begin(), tail.begin() + 32);
    EXPECT_EQ(block(0x40, tail), card.exchange(block(0x90)));
}

TEST(T1CardTest, RefusesBlocksItCannotTake)
{
    const struct
    {
        const char* name;
        Bytes in;
        Bytes answer;
    } cases[] = {
        {"wrong N(S)", block(0x40, {0x00, 0xA4, 0x00, 0x00}), block(0x82)},
        {"bad check byte", {0x00, 0x00, 0x01, 0x00, 0x00}, block(0x81)},
        {"too short", {0x00, 0x00, 0x00}, block(0x82)},
        {"LEN beyond the bytes", {0x00, 0x00, 0x05, 0x00, 0x05}, block(0x82)},
        {"LEN 255", Bytes(259, 0xFF), block(0x82)},
        {"IFS request of 0", block(0xC1, {0x00}), block(0x82)},
        {"IFS request of 255", block(0xC1, {0xFF}), block(0x82)},
        {"IFS request without size", block(0xC1), block(0x82)},
        {"unknown S-block", block(0xC2), block(0x82)},
        {"WTX response unasked", block(0xE3, {0x01}), block(0x82)},
        {"R-block before any answer", block(0x90), block(0x82)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        T1Card card;
        EXPECT_EQ(c.answer, card.exchange(c.in));
        EXPECT_EQ(1u, card.protocolErrors());
        EXPECT_TRUE(card.commands().empty());
        // The card still takes the terminal's first block afterwards.
        EXPECT_EQ(block(0x00, {0x90, 0x00}), card.exchange(block(0x00, {0x00, 0xA4, 0x00, 0x00})));
    }
}

TEST(T1CardTest, IgnoresBytesAfterTheBlock)
{
    T1Card card;
    Bytes payload = block(0x00, {0x00, 0xA4, 0x00, 0x00});
    payload.resize(256, 0x00);
    EXPECT_EQ(block(0x00, {0x90, 0x00}), card.exchange(payload));
    EXPECT_EQ(block(0x00, {0x00, 0xA4, 0x00, 0x00}), card.received().back());
}

TEST(T1CardTest, PlaysScriptedFaults)
{
    const Bytes command = block(0x00, {0x00, 0xA4, 0x00, 0x00});
    const Bytes answer = block(0x00, {0x90, 0x00});
    Bytes spoiled = answer;
    spoiled.back() ^= 0xFF;
    const struct
    {
        const char* name;
        T1Card::Fault fault;
        Bytes answer;
        bool taken;
    } cases[] = {
        {"error block 1", T1Card::Fault::errorBlock(1), block(0x81), false},
        {"error block 2", T1Card::Fault::errorBlock(2), block(0x82), false},
        {"error block 3", T1Card::Fault::errorBlock(3), block(0x83), false},
        {"wrong check byte", T1Card::Fault::wrongCheckByte(), spoiled, true},
        {"unexpected S-block", T1Card::Fault::unexpectedSBlock(0xC2), block(0xC2), false},
        {"wrong IFS answer", T1Card::Fault::wrongIfsAnswer(0xFE), block(0xE1, {0xFE}), false},
        {"silence", T1Card::Fault::silence(), {}, false},
        {"raw", T1Card::Fault::raw({0x01, 0x02}), {0x01, 0x02}, false},
        {"waiting time", T1Card::Fault::waitingTimeRequest(2), block(0xC3, {0x02}), true},
        {"none", T1Card::Fault::none(), answer, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        T1Card card;
        card.addFault(c.fault);
        EXPECT_EQ(c.answer, card.exchange(command));
        EXPECT_EQ(0u, card.pendingFaults());
        EXPECT_EQ(c.taken ? 1u : 0u, card.commands().size());
        EXPECT_EQ(0u, card.protocolErrors());
    }
}

TEST(T1CardTest, HoldsItsAnswerUntilTheWaitingTimeResponse)
{
    T1Card card;
    card.addFault(T1Card::Fault::waitingTimeRequest(3));
    card.addFault(T1Card::Fault::waitingTimeRequest(1));
    EXPECT_EQ(block(0xC3, {0x03}), card.exchange(block(0x00, {0x00, 0xA4, 0x00, 0x00})));
    EXPECT_EQ(block(0xC3, {0x01}), card.exchange(block(0xE3, {0x03})));
    // A response that does not echo the multiplier is refused.
    EXPECT_EQ(block(0x92), card.exchange(block(0xE3, {0x03})));
    EXPECT_EQ(block(0x00, {0x90, 0x00}), card.exchange(block(0xE3, {0x01})));
    EXPECT_EQ(1u, card.protocolErrors());
    EXPECT_EQ(4u, card.received().size());
    EXPECT_EQ(4u, card.sent().size());
}

TEST(T1CardTest, TheWaitingTimeResponseMustRepeatNadAndInfo)
{
    const struct
    {
        const char* name;
        T1Card::Fault fault;
        Bytes request, wrong, right;
    } cases[] = {
        {"from NAD 12", T1Card::Fault::waitingTimeRequest(2, 0x12), T1Card::block(0x12, 0xC3, {0x02}),
         block(0xE3, {0x02}), T1Card::block(0x12, 0xE3, {0x02})},
        {"without INF", T1Card::Fault::waitingTimeRequestWithoutInfo(), block(0xC3), block(0xE3, {0x00}),
         block(0xE3)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        T1Card card;
        card.addFault(c.fault);
        EXPECT_EQ(c.request, card.exchange(block(0x00, {0x00, 0xA4, 0x00, 0x00})));
        EXPECT_EQ(block(0x92), card.exchange(c.wrong));
        EXPECT_EQ(block(0x00, {0x90, 0x00}), card.exchange(c.right));
        EXPECT_EQ(1u, card.protocolErrors());
    }
}

TEST(T1CardTest, ResynchRestartsTheNumbers)
{
    T1Card card;
    card.exchange(block(0x00, {0x00, 0xA4, 0x00, 0x00}));
    EXPECT_EQ(block(0xE0), card.exchange(block(0xC0)));
    EXPECT_EQ(block(0x00, {0x90, 0x00}), card.exchange(block(0x00, {0x00, 0xA4, 0x00, 0x00})));
    EXPECT_EQ(0u, card.protocolErrors());
}
