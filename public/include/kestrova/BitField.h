#pragma once

#include <kestrova/Logger.h>
#include <kestrova/Stringifiable.h>

#include <cstddef>
#include <string>

namespace kestrova {

/// One byte of flag bits; bit 0 is the least significant. A value: copies
/// copy the byte and get a logger of the same name. Not locked; used by one
/// thread at a time. Bit numbers from 8 on are refused with
/// InvalidParameterException "bit number out of range" and change nothing.
/// The base of every single-byte element of the card formats, whose
/// subclasses only add named tests on particular bits.
template <typename T>
class BitField : public Stringifiable
{
public:
    BitField();
    explicit BitField(T value);
    BitField(const BitField& other) = default;
    BitField& operator=(const BitField& other) = default;

    /// Each bit i from 0 to 7 adds the decimal value of (bits AND 2^i):
    /// 0x05 gives "10400000", 0xFF gives "1248163264128".
    std::string toString() const override;
    ~BitField() override = default;

    T getBits() const { return mBits; }
    void setBits(T value) { mBits = value; }
    T getMaskedBits(T mask) const { return static_cast<T>(mBits & mask); }
    bool maskEquals(T mask, T value) const { return getMaskedBits(mask) == value; }

    bool isBitSet(std::size_t n) const;
    bool isSet(std::size_t n) const { return isBitSet(n); }
    void setBit(std::size_t n);
    void clearBit(std::size_t n);
    void setBit(std::size_t n, bool value);
    void reset() { mBits = 0; }
    void clear() { reset(); }

    /// Compares the bytes only.
    bool operator==(const BitField& other) const { return mBits == other.mBits; }
    bool operator!=(const BitField& other) const { return !(*this == other); }
    /// Accumulates an XOR check character.
    BitField& operator^=(const BitField& other);

    static constexpr std::size_t bitCount() { return 8 * sizeof(T); }

private:
    void checkBitNumber(std::size_t n) const;

    Logger mLogger;
    T mBits;
};

extern template class BitField<unsigned char>;

} // namespace kestrova
