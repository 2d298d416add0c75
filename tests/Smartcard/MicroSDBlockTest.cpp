// Byte layouts of the V4 and V2 command and response blocks.

#include <Smartcard/MicroSDV2Engine.h>
#include <Smartcard/MicroSDV4Engine.h>

#include "support/ExpectThrow.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace kestrova;
using namespace kestrova::Smartcard;
using iso7816::CommandApdu;

namespace {

const ByteString GET_STATUS{0x20, 0x13, 0x00, 0x80, 0x00};

const ByteString V4_MARKER{0x10, 0x6a, 0xf8, 0x1a, 0xd6, 0xf8, 0xc8, 0x70, 0xac, 0x7e, 0x85,
                           0xf0, 0xe9, 0x9e, 0xf3, 0x9d, 0x1e, 0x11, 0xa1, 0xba, 0x87, 0x4a,
                           0xc6, 0xdb, 0x42, 0x81, 0x15, 0x8e, 0xfe, 0x6d, 0x3c, 0x81};
const ByteString V2_MARKER{0x75, 0xa2, 0x30, 0xe7, 0x8d, 0xea, 0xab, 0x43,
                           0xca, 0xeb, 0xf7, 0x85, 0xc0, 0x7a, 0x8f, 0xd6};

ByteString block(ByteString head)
{
    head.resize(4096, 0x00);
    return head;
}

/// Puts bytes into a response block without running its checks.
template <class BLOCK>
void fill(BLOCK& response, const ByteString& head)
{
    std::memcpy(response.data(0), head.data(), head.size());
}

/// A command APDU whose serialized form has exactly n bytes (n >= 8):
/// header, extended Lc and data.
CommandApdu apduOfSize(std::size_t n)
{
    const std::size_t data = n - 7;
    ByteString bytes{0x80, 0x10, 0x00, 0x00, 0x00, static_cast<Byte>(data >> 8),
                     static_cast<Byte>(data)};
    bytes.append(data, 0x5A);
    return CommandApdu(bytes);
}

} // namespace

TEST(MicroSDBlockTest, CommandBlocksHoldTheGoldenBytes)
{
    MicroSDV4Engine::CommandBlock v4(CommandApdu{GET_STATUS});
    EXPECT_EQ(block(V4_MARKER + ByteString{0x00, 0x00, 0x00, 0x05} + GET_STATUS), v4.serialize());
    EXPECT_EQ(COMMAND_TYPE_TERMINAL, v4.getCommandType());

    MicroSDV2Engine::CommandBlock v2(CommandApdu{GET_STATUS});
    EXPECT_EQ(block(ByteString{0x16, 0x00, 0x00, 0x00} + V2_MARKER + ByteString{0x00, 0x05} + GET_STATUS),
              v2.serialize());
    EXPECT_EQ(COMMAND_TYPE_TERMINAL, v2.getCommandType());

    for (Byte cla : {0x00, 0x80, 0x21})
    {
        SCOPED_TRACE(cla);
        const CommandApdu card(ByteString{cla, 0xB0, 0x00, 0x00, 0x10});
        MicroSDV4Engine::CommandBlock cardV4(card);
        MicroSDV2Engine::CommandBlock cardV2(card);
        EXPECT_EQ(0x01, cardV4.data(0)[32]);
        EXPECT_EQ(0x01, cardV2.data(0)[1]);
        EXPECT_EQ(COMMAND_TYPE_SMARTCARD, cardV4.getCommandType());
        EXPECT_EQ(COMMAND_TYPE_SMARTCARD, cardV2.getCommandType());
    }
}

TEST(MicroSDBlockTest, PayloadFillsTheBlockToTheLastByteAndNoFurther)
{
    MicroSDV4Engine::CommandBlock fullV4(apduOfSize(4060));
    EXPECT_EQ(0x5A, fullV4.data(0)[4095]);
    EXPECT_EQ((ByteString{0x0F, 0xDC}), fullV4.serialize().substr(34, 2));
    MicroSDV2Engine::CommandBlock fullV2(apduOfSize(4074));
    EXPECT_EQ(0x5A, fullV2.data(0)[4095]);
    EXPECT_EQ((ByteString{0x0F, 0xEA}), fullV2.serialize().substr(20, 2));

    expectThrowWithText<LengthException>([] { MicroSDV4Engine::CommandBlock b(apduOfSize(4061)); },
                                         "payload length (4061) is to big. maximum is 4060");
    expectThrowWithText<LengthException>([] { MicroSDV2Engine::CommandBlock b(apduOfSize(4075)); },
                                         "payload length (4075) is to big. maximum is 4074");
    expectThrowWithText<LengthException>([&] { fullV4.setPayload(ByteString(65536, 0x00)); },
                                         "payload length (65536) is to big. maximum is 4060");
    expectThrowWithText<LengthException>(
        [&] { fullV2.setPayload(ByteString(65537, 0x00)); },
        "payload length exceeds extended apdu length of 65535 Bytes");
}

TEST(MicroSDBlockTest, BrokenCommandTypesAreInternalErrors)
{
    MicroSDV4Engine::CommandBlock v4(CommandApdu{GET_STATUS});
    v4.set(ByteString{0x00, 0x01}, 32);
    expectThrowWithText<InternalErrorException>([&] { v4.getCommandType(); }, "invalid command type (LSB)");
    v4.set(ByteString{0x02, 0x00}, 32);
    expectThrowWithText<InternalErrorException>([&] { v4.getCommandType(); }, "invalid command type (MSB)");
    MicroSDV2Engine::CommandBlock v2(CommandApdu{GET_STATUS});
    v2.set(ByteString{0x02}, 1);
    expectThrowWithText<InternalErrorException>([&] { v2.getCommandType(); }, "invalid command type");
}

TEST(MicroSDBlockTest, V4ResponseTypesAndLengths)
{
    const struct
    {
        ByteString head;
        int type;   // 0: "invalid response type"
        bool valid;
    } cases[] = {
        {{0x02, 0x00, 0x00, 0x02, 0x90, 0x00}, RESPONSE_TYPE_TERMINAL, true},
        {{0x03, 0x00, 0x0F, 0xFC}, RESPONSE_TYPE_SMARTCARD, true},
        {{0x04, 0x00, 0x00, 0x00}, RESPONSE_TYPE_WTX, true},
        {{0x04, 0x00, 0xFF, 0xFF}, RESPONSE_TYPE_WTX, false},
        {{0x03, 0x00, 0x0F, 0xFD}, RESPONSE_TYPE_SMARTCARD, false},
        {{0x00}, 0, true},
        {{0x05}, 0, true},
        {{0x16}, 0, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.head));
        MicroSDV4Engine::ResponseBlock response;
        fill(response, c.head);
        if (c.valid)
            EXPECT_NO_THROW(response.validate());
        else
            expectThrowWithText<InvalidDataException>([&] { response.validate(); },
                                                      "apdu length exceeds max payload size");
        if (c.type)
            EXPECT_EQ(c.type, response.getResponseType());
        else
            expectThrowWithText<IOException>([&] { response.getResponseType(); }, "invalid response type");
    }
}

TEST(MicroSDBlockTest, V2ResponseTypesIncludeTheAllZeroBlock)
{
    const struct
    {
        ByteString head;
        std::size_t strayByteAt;   // 0: none
        int type;                  // 0: the error below
        const char* error;
    } cases[] = {
        {{}, 0, RESPONSE_TYPE_WTX, nullptr},
        {{}, 4095, 0, "invalid waiting time extension block"},
        {{}, 1, 0, "invalid waiting time extension block"},
        {{0x06, 0x04, 0xAA, 0xBB}, 0, RESPONSE_TYPE_WTX, nullptr},
        {{0x06, 0x02}, 0, RESPONSE_TYPE_TERMINAL, nullptr},
        {{0x06, 0x03, 0x00, 0x00, 0x00, 0x02, 0x90, 0x00}, 0, RESPONSE_TYPE_SMARTCARD, nullptr},
        {{0x06, 0x05}, 0, 0, "invalid response type"},
        {{0x16, 0x03}, 0, 0, "invalid response type"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.head) + " stray " + std::to_string(c.strayByteAt));
        MicroSDV2Engine::ResponseBlock response;
        fill(response, c.head);
        if (c.strayByteAt)
            response.data(0)[c.strayByteAt] = 0x01;
        if (c.type)
            EXPECT_EQ(c.type, response.getResponseType());
        else
            expectThrowWithText<IOException>([&] { response.getResponseType(); }, c.error);
    }
    // The length check comes first and does not look at byte 0.
    MicroSDV2Engine::ResponseBlock tooLong;
    fill(tooLong, {0x00, 0x00, 0x00, 0x00, 0x0F, 0xFB});
    expectThrowWithText<InvalidDataException>([&] { tooLong.validate(); },
                                              "apdu length exceeds max payload size");
    MicroSDV2Engine::ResponseBlock longest;
    fill(longest, {0x06, 0x03, 0x00, 0x00, 0x0F, 0xFA});
    EXPECT_NO_THROW(longest.validate());
}

TEST(MicroSDBlockTest, GetApduChecksTheLengthItself)
{
    MicroSDV4Engine::ResponseBlock v4;
    fill(v4, {0x03, 0x00, 0x00, 0x03, 0x01, 0x90, 0x00});
    EXPECT_EQ((ByteString{0x01}), v4.getApdu().getData());
    MicroSDV2Engine::ResponseBlock v2;
    fill(v2, {0x06, 0x03, 0x00, 0x00, 0x00, 0x02, 0x90, 0x00});
    EXPECT_EQ((ByteString{0x90, 0x00}), v2.getApdu().serialize());

    // Never validated: the length still may not reach past the block.
    MicroSDV4Engine::ResponseBlock badV4;
    fill(badV4, {0x03, 0x00, 0xFF, 0xFF});
    expectThrowWithText<InvalidDataException>([&] { badV4.getApdu(); },
                                              "apdu length exceeds max payload size");
    MicroSDV2Engine::ResponseBlock badV2;
    fill(badV2, {0x06, 0x03, 0x00, 0x00, 0x0F, 0xFB});
    expectThrowWithText<InvalidDataException>([&] { badV2.getApdu(); },
                                              "apdu length exceeds max payload size");
    // Fewer than two bytes are no response APDU.
    MicroSDV4Engine::ResponseBlock oneByte;
    fill(oneByte, {0x03, 0x00, 0x00, 0x01, 0x90});
    expectThrowWithText<InvalidParameterException>([&] { oneByte.getApdu(); }, "wrong length (1)");
}

TEST(MicroSDBlockTest, SetOfAnOversizedLengthCopiesThenRefuses)
{
    MicroSDV4Engine::ResponseBlock response;
    expectThrowWithText<InvalidDataException>([&] { response.set(ByteString{0x03, 0x00, 0x10, 0x00}, 0); },
                                              "apdu length exceeds max payload size");
    EXPECT_EQ(0x10, response.data(0)[2]);
}
