#include <Smartcard/ResponseApdu.h>

#include <kestrova/Exception.h>

#include "support/ExpectThrow.h"
#include "support/SerializableContract.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kestrova;
using kestrova::Smartcard::iso7816::ResponseApdu;

TEST(ResponseApduTest, SplitsDataFromTheStatusBytes)
{
    const struct { ByteString in, data; } cases[] = {
        {{0x90, 0x00}, {}},
        {{0x01, 0x02, 0x03, 0x90, 0x00}, {0x01, 0x02, 0x03}},
        {{0x6A, 0x82}, {}},
    };
    for (const auto& c : cases)
    {
        const ResponseApdu fromString(c.in);
        const ResponseApdu fromPointer(c.in.data(), c.in.size());
        for (const ResponseApdu* response : {&fromString, &fromPointer})
        {
            EXPECT_EQ(c.data, response->getData());
            EXPECT_EQ(c.in, response->serialize());
            expectSerializableContract(*response);
        }
    }
}

TEST(ResponseApduTest, RefusesFewerThanTwoBytes)
{
    for (const ByteString& in : {ByteString(), ByteString{0x90}})
    {
        const std::string text = "wrong length (" + std::to_string(in.size()) + ")";
        expectThrowWithText<InvalidParameterException>([&] { ResponseApdu r(in); }, text);
        expectThrowWithText<InvalidParameterException>([&] { ResponseApdu r(in.data(), in.size()); },
                                                       text);
    }
}

TEST(ResponseApduTest, LargerBufferKeepsItsBytesAfterTheResponse)
{
    const ResponseApdu response(ByteString{0x01, 0x90, 0x00});
    std::vector<Byte> buffer(6, 0x55);
    EXPECT_EQ(3u, response.serializeTo(buffer.data(), buffer.size()));
    EXPECT_EQ((std::vector<Byte>{0x01, 0x90, 0x00, 0x55, 0x55, 0x55}), buffer);
}

TEST(ResponseApduTest, RefusesANullPointerWithAnyLength)
{
    expectThrowWithText<NullPointerException>([] { ResponseApdu r(nullptr, 2); }, "response data is null");
    // Without bytes there is no status word either.
    expectThrowWithText<InvalidParameterException>([] { ResponseApdu r(nullptr, 0); }, "wrong length (0)");
    const ResponseApdu response(ByteString{0x90, 0x00});
    expectThrowWithText<NullPointerException>([&] { response.serializeTo(nullptr, 2); }, "buffer is null");
    expectThrowWithText<LengthException>([&] { response.serializeTo(nullptr, 0); }, "buffer too small");
}
