#include <smartcard/MicroSDCommBlock.h>

#include "support/ExpectThrow.h"
#include "support/SerializableContract.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

using kestrova::Byte;
using kestrova::ByteString;
using kestrova::InvalidDataException;
using kestrova::InvalidParameterException;
using kestrova::LengthException;
using kestrova::NullPointerException;
using kestrova::Smartcard::MicroSDCommBlock;

namespace {

template <class BLOCK>
class MicroSDCommBlockTest : public ::testing::Test
{
protected:
    static constexpr std::size_t N = BLOCK::DATA_SIZE;
    BLOCK mBlock;
};

using BlockSizes = ::testing::Types<MicroSDCommBlock<512>, MicroSDCommBlock<4096>>;
TYPED_TEST_SUITE(MicroSDCommBlockTest, BlockSizes);

// A response block that refuses a first byte of 0xFF, as the engines' own do.
class CheckedBlock : public MicroSDCommBlock<512>
{
public:
    void validate() override
    {
        ++mValidations;
        if (*data(0) == 0xFF)
            throw InvalidDataException("bad block");
    }
    int mValidations = 0;
};

} // namespace

TYPED_TEST(MicroSDCommBlockTest, NewBlockIsZeroAlignedAndKeepsTheSerializableContract)
{
    constexpr std::size_t N = TestFixture::N;
    EXPECT_EQ(ByteString(N, 0), this->mBlock.serialize());
    EXPECT_EQ(N, this->mBlock.serializedSize());
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(this->mBlock.data(0)) % 4096);
    auto* onHeap = new TypeParam();
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(onHeap->data(0)) % 4096);
    delete onHeap;

    this->mBlock.set(ByteString{1, 2, 3}, N - 3);
    expectSerializableContract(this->mBlock);
    ByteString held(10, 0xEE);
    EXPECT_EQ(N, this->mBlock.serializeTo(held));
    EXPECT_EQ(N, held.size());
}

TYPED_TEST(MicroSDCommBlockTest, OffsetsAndLengthsStayInsideTheArea)
{
    constexpr std::size_t N = TestFixture::N;
    TypeParam& block = this->mBlock;
    EXPECT_EQ(N, block.length(0));
    EXPECT_EQ(0u, block.length(N));
    EXPECT_EQ(block.data(0) + N, block.data(N));
    expectThrowWithText<InvalidParameterException>([&] { block.data(N + 1); },
                                                   "offset exceeds data size");
    expectThrowWithText<InvalidParameterException>([&] { block.length(N + 1); },
                                                   "offset exceeds data size");
    expectThrowWithText<InvalidParameterException>([&] { block.set(ByteString(), N + 1); },
                                                   "offset exceeds data size");

    block.set(ByteString{0xA1, 0xA2, 0xA3, 0xA4}, N - 4);
    const ByteString before = block.serialize();
    expectThrowWithText<LengthException>([&] { block.set(ByteString{1, 2, 3, 4}, N - 3); },
                                         "length exceeds data boundaries");
    expectThrowWithText<LengthException>([&] { block.set(ByteString(N + 1, 7), 0); },
                                         "length exceeds data boundaries");
    block.set(ByteString(), N);
    block.set(nullptr, 0, N);
    expectThrowWithText<NullPointerException>([&] { block.set(nullptr, 4, 0); }, "bytes are null");
    expectThrowWithText<NullPointerException>([&] { block.serializeTo(nullptr, N); },
                                              "buffer is null");
    EXPECT_EQ(before, block.serialize());
    EXPECT_EQ(ByteString({0xA1, 0xA2, 0xA3, 0xA4}), block.serialize().substr(N - 4));
}

TYPED_TEST(MicroSDCommBlockTest, EqualWhenEveryByteIsEqual)
{
    constexpr std::size_t N = TestFixture::N;
    TypeParam other;
    EXPECT_TRUE(this->mBlock == other);
    EXPECT_FALSE(this->mBlock != other);
    // A difference in the first, a middle or the last byte.
    for (const std::size_t at : {std::size_t{0}, N / 2, N - 1})
    {
        SCOPED_TRACE(at);
        other.set(ByteString{0x01}, at);
        EXPECT_FALSE(this->mBlock == other);
        EXPECT_TRUE(this->mBlock != other);
        this->mBlock.set(ByteString{0x01}, at);
        EXPECT_TRUE(this->mBlock == other);
    }
    // Blocks of different derived types compare by their data alone.
    CheckedBlock checked;
    MicroSDCommBlock<512> plain;
    EXPECT_TRUE(plain == checked);
}

TEST(MicroSDCommBlockValidateTest, SetCopiesFirstAndThenValidates)
{
    CheckedBlock block;
    block.set(ByteString{0x03, 0x01}, 0);
    EXPECT_EQ(1, block.mValidations);
    EXPECT_THROW(block.set(ByteString{0xFF}, 0), InvalidDataException);
    EXPECT_EQ(0xFF, *block.data(0));   // the bytes were copied before the check
    EXPECT_EQ(0x01, *block.data(1));
    EXPECT_THROW(block.set(ByteString(600, 1), 0), LengthException);
    EXPECT_EQ(2, block.mValidations);   // a refused length never reaches validate
}

TEST(MicroSDCommBlockWipeTest, DestroyedBlockLeavesZerosBehind)
{
    using Block = MicroSDCommBlock<4096>;
    alignas(Block) unsigned char storage[sizeof(Block)];
    Block* block = new (storage) Block();
    block->set(ByteString(4096, 0x5A), 0);
    const Byte* area = block->data(0);
    const std::size_t offset = static_cast<std::size_t>(area - storage);
    block->~Block();
    for (std::size_t i = 0; i < 4096; ++i)
        ASSERT_EQ(0, storage[offset + i]) << "byte " << i;
}

TEST(MicroSDCommBlockCopyTest, CopiesCarryTheData)
{
    MicroSDCommBlock<512> original;
    original.set(ByteString{9, 8, 7}, 100);
    MicroSDCommBlock<512> copy(original);
    EXPECT_EQ(original.serialize(), copy.serialize());
    MicroSDCommBlock<512> assigned;
    assigned = original;
    EXPECT_EQ(original.serialize(), assigned.serialize());
}
