#include <kestrova/BitField.h>

#include <kestrova/Exception.h>
#include <kestrova/ThrowLogged.h>

namespace kestrova {

template <typename T>
BitField<T>::BitField() : mLogger("kestrova.BitField"), mBits(0)
{
    clear();
}

template <typename T>
BitField<T>::BitField(T value) : mLogger("kestrova.BitField"), mBits(0)
{
    setBits(value);
}

template <typename T>
std::string BitField<T>::toString() const
{
    std::string text;
    for (std::size_t i = 0; i < bitCount(); ++i)
        text += std::to_string(static_cast<unsigned long long>(mBits) & (1ULL << i));
    return text;
}

template <typename T>
void BitField<T>::checkBitNumber(std::size_t n) const
{
    if (n >= bitCount())
        throwLogged<InvalidParameterException>(mLogger, KS_HERE, "bit number out of range");
}

template <typename T>
bool BitField<T>::isBitSet(std::size_t n) const
{
    checkBitNumber(n);
    return (mBits >> n) & 1U;
}

template <typename T>
void BitField<T>::setBit(std::size_t n)
{
    checkBitNumber(n);
    mBits = static_cast<T>(mBits | (T(1) << n));
}

template <typename T>
void BitField<T>::clearBit(std::size_t n)
{
    checkBitNumber(n);
    mBits = static_cast<T>(mBits & ~(T(1) << n));
}

template <typename T>
void BitField<T>::setBit(std::size_t n, bool value)
{
    checkBitNumber(n);
    if (value)
        setBit(n);
    else
        clearBit(n);
}

template <typename T>
BitField<T>& BitField<T>::operator^=(const BitField& other)
{
    mBits = static_cast<T>(mBits ^ other.mBits);
    return *this;
}

template class BitField<unsigned char>;

} // namespace kestrova
