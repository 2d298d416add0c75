#include "Atr.h"

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

#include <cstring>
#include <string>

namespace kestrova::Smartcard::iso7816 {

namespace {

const char* const LOGGER_NAME = "kestrova.Smartcard.iso7816.Atr";

// How many of TA, TB, TC and TD a format character announces (bits 4 to 7).
std::size_t announcedCount(Byte indicator)
{
    std::size_t count = 0;
    for (unsigned bit = 4; bit < 8; ++bit)
        count += (indicator >> bit) & 1U;
    return count;
}

[[noreturn]] void throwTooShort(const Logger& logger, std::size_t size, std::size_t expected)
{
    throwLogged<LengthException>(logger, KS_HERE,
                                 "invalid buffer size ('" + std::to_string(size)
                                     + "'). Expected at least " + std::to_string(expected) + ".");
}

} // namespace

Atr::TD4::TD4() : mLogger(LOGGER_NAME)
{
}

Atr::TD4::TD4(unsigned char value) : Character(value), mLogger(LOGGER_NAME)
{
    if (getMaskedBits(0xF0) != 0)
        throwLogged<InvalidDataException>(
            mLogger, KS_HERE, "does not support interface characters with index greater than 4");
}

Atr::Atr() : mLogger(LOGGER_NAME)
{
}

Atr Atr::Create(const ByteString& bytes)
{
    return Create(bytes.data(), bytes.data() + bytes.size());
}

Atr Atr::Create(const Byte (&field)[64])
{
    return Create(field, field + 64);
}

// Layout, each length checked before any byte it covers is read:
//   TS
//   T0                 bits 4..7 announce TA1 TB1 TC1 TD1, bits 0..3 K
//   TAi TBi TCi TDi    as announced; TDi bits 4..7 announce group i+1,
//                      bits 0..3 name a protocol type T
//   K historical bytes
//   TCK                XOR of T0 .. last historical byte; present unless
//                      T=0 is the only protocol indicated
Atr Atr::Create(const Byte* first, const Byte* last)
{
    Logger logger(LOGGER_NAME);
    FunctionTracer tracer(logger, KS_HERE, "kestrova::Smartcard::iso7816::Atr::Create");
    const std::size_t n = (first != nullptr && last > first) ? static_cast<std::size_t>(last - first) : 0;
    if (n < 2)
        throwTooShort(logger, n, 2);

    Atr atr;
    atr.mTs = first[0];
    atr.mT0 = first[1];
    std::size_t p = 1;
    const std::size_t k = atr.mT0 & 0x0F;
    std::size_t expected = 2 + k + announcedCount(atr.mT0);
    if (expected > n)
        throwTooShort(logger, n, expected);

    Byte indicator = atr.mT0;
    for (std::size_t group = 0; group < 4; ++group)
    {
        for (std::size_t kind = 0; kind < 4; ++kind)
        {
            if (((indicator >> (4 + kind)) & 1U) == 0)
                continue;
            const std::size_t index = 4 * group + kind;
            const Byte value = first[++p];
            if (index == 15)
            {
                const TD4 refusesAFifthGroup(value);
            }
            atr.mCharacters[index] = value;
            atr.mPresent = static_cast<std::uint16_t>(atr.mPresent | (1U << index));
        }
        const std::size_t td = 4 * group + 3;
        if (group == 3 || !atr.has(td))
            break;
        indicator = atr.mCharacters[td];
        expected += announcedCount(indicator);
        if (expected > n)
            throwTooShort(logger, n, expected);
    }

    atr.mHistoricalBytes.assign(first + p + 1, k);
    p += k;

    std::set<unsigned> protocols = atr.getProtocols();
    const bool t15 = protocols.erase(15) > 0;
    if (protocols != std::set<unsigned>{0})
    {
        ++expected;
        if (expected > n)
            throwTooShort(logger, n, expected);
        atr.mHasTck = true;
        atr.mTck = first[++p];
    }
    else if (t15 && p + 1 < n && first[p + 1] == atr.checkValue())
    {
        // T=0 with T=15 (global interface bytes): cards end such an answer
        // with a TCK, as the standard wants it there. Keep it when it checks
        // out, so that applications get the answer whole; otherwise the byte
        // is taken for padding.
        atr.mHasTck = true;
        atr.mTck = first[++p];
    }
    atr.mConsumedLength = p + 1;

    if (atr.mHasTck && atr.mTck != atr.calculateTck().getBits())
        throwLogged<InvalidDataException>(logger, KS_HERE, "atr checksum character (tck) is invalid");
    return atr;
}

std::set<unsigned> Atr::getProtocols() const
{
    std::set<unsigned> protocols;
    for (std::size_t td = 3; td < CHARACTER_COUNT; td += 4)
        if (has(td))
            protocols.insert(mCharacters[td] & 0x0FU);
    if (protocols.empty())
        protocols.insert(0);
    return protocols;
}

Byte Atr::checkValue() const
{
    Byte value = mT0;
    for (std::size_t index = 0; index < CHARACTER_COUNT; ++index)
        if (has(index))
            value ^= mCharacters[index];
    for (Byte b : mHistoricalBytes)
        value ^= b;
    return value;
}

Atr::TCK Atr::calculateTck() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::Atr::calculateTck");
    const ByteString encoding = serialize();
    if (encoding.size() < 3)
        throwLogged<InternalErrorException>(mLogger, KS_HERE, "internal error on atr serialization");
    Byte check = 0;
    for (std::size_t i = 1; i + 1 < encoding.size(); ++i)
        check ^= encoding[i];
    return TCK(check);
}

bool Atr::isTckValid() const
{
    return !mHasTck || mTck == calculateTck().getBits();
}

std::size_t Atr::serializedSize() const
{
    return mConsumedLength;
}

void Atr::appendEncoding(ByteString& out) const
{
    // The empty answer has no bytes, not even TS and T0.
    if (mConsumedLength == 0)
        return;
    out.push_back(mTs);
    out.push_back(mT0);
    for (std::size_t index = 0; index < CHARACTER_COUNT; ++index)
        if (has(index))
            out.push_back(mCharacters[index]);
    out.append(mHistoricalBytes);
    if (mHasTck)
        out.push_back(mTck);
}

std::size_t Atr::serializeTo(ByteString& out) const
{
    out.clear();
    out.reserve(serializedSize());
    appendEncoding(out);
    return out.size();
}

std::size_t Atr::serializeTo(Byte* buffer, std::size_t size) const
{
    if (size < serializedSize())
        throwLogged<LengthException>(mLogger, KS_HERE, "buffer too small");
    if (buffer == nullptr && size != 0)
        throwLogged<NullPointerException>(mLogger, KS_HERE, "buffer is null");
    ByteString encoding;
    serializeTo(encoding);
    if (size != 0)
        std::memset(buffer, 0, size);
    if (!encoding.empty())
        std::memcpy(buffer, encoding.data(), encoding.size());
    return encoding.size();
}

} // namespace kestrova::Smartcard::iso7816
