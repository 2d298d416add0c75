#pragma once

#include <kestrova/Exception.h>
#include <kestrova/Serializable.h>

#include "support/ExpectThrow.h"

#include <gtest/gtest.h>

#include <vector>

/// Checks the promises every Serializable keeps: serialize(), the byte-string
/// form (on a string that held other bytes) and the buffer form give the same
/// bytes, their count is serializedSize(), and a buffer one byte too small is
/// refused with LengthException "buffer too small" and left untouched.
inline void expectSerializableContract(const kestrova::Serializable& object)
{
    using kestrova::Byte;
    using kestrova::ByteString;
    const std::size_t size = object.serializedSize();
    const ByteString encoding = object.serialize();
    EXPECT_EQ(size, encoding.size());

    ByteString reused(size + 7, 0xEE);
    EXPECT_EQ(size, object.serializeTo(reused));
    EXPECT_EQ(encoding, reused);

    std::vector<Byte> buffer(size);
    EXPECT_EQ(size, object.serializeTo(buffer.data(), buffer.size()));
    EXPECT_EQ(encoding, ByteString(buffer.begin(), buffer.end()));

    if (size > 0)
    {
        std::vector<Byte> tooSmall(size - 1, 0xA5);
        expectThrowWithText<kestrova::LengthException>(
            [&] { object.serializeTo(tooSmall.data(), tooSmall.size()); }, "buffer too small");
        EXPECT_EQ(std::vector<Byte>(size - 1, 0xA5), tooSmall) << "a refused buffer was written";
    }
}
