#include "CommandApdu.h"

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

#include <cstring>
#include <string>

namespace kestrova::Smartcard::iso7816 {

namespace {

const char* const LOGGER_NAME = "kestrova.Smartcard.iso7816.CommandApdu";

// The length codecs log on a logger of their own; it is only needed on the
// rare way out through a throw, so it is made there.
[[noreturn]] void throwLengthExceeds(std::size_t count, std::size_t limit)
{
    throwLogged<InvalidParameterException>(Logger(LOGGER_NAME), KS_HERE,
                                           "length (" + std::to_string(count) + ") exceeds "
                                               + std::to_string(limit));
}

} // namespace

CommandApdu::ShortLength::ShortLength(std::size_t count) : mByte(static_cast<Byte>(count % 256))
{
    if (count > 256)
        throwLengthExceeds(count, 256);
}

CommandApdu::ExtendedLength::ExtendedLength(std::size_t count)
    : mHigh(static_cast<Byte>((count >> 8) & 0xFF)), mLow(static_cast<Byte>(count & 0xFF))
{
    if (count > 65536)
        throwLengthExceeds(count, 65536);
}

CommandApdu::CommandApdu(const Byte* bytes, std::size_t size) : mLogger(LOGGER_NAME)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::CommandApdu::CommandApdu");
    if (bytes == nullptr && size != 0)
        throwLogged<NullPointerException>(mLogger, KS_HERE, "command data is null");
    init(bytes, size);
}

CommandApdu::CommandApdu(const ByteString& bytes) : mLogger(LOGGER_NAME)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::CommandApdu::CommandApdu");
    init(bytes.data(), bytes.size());
}

CommandApdu::~CommandApdu()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, mLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::CommandApdu::~CommandApdu");
}

// Cases, with F the first length field (Lc, or Le without data) and S the
// Le field after the data:
//   1   CLA INS P1 P2
//   2S  header Le(1)                        00 means 256
//   2E  header 00 Le(2)                     00 00 means 65536
//   3S  header Lc(1) data                   Lc 1..255
//   3E  header 00 Lc(2) data                00 00 means 65536
//   4S  header Lc(1) data Le(1)
//   4E  header 00 Lc(2) data Le(2)          no second 00 marker
void CommandApdu::init(const Byte* bytes, std::size_t n)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::CommandApdu::init");
    if (n < HEADER_SIZE)
        throwLogged<InvalidParameterException>(
            mLogger, KS_HERE, "command data must be at least 4 bytes to create a command apdu");
    mCla = bytes[0];
    mIns = bytes[1];
    mP1 = bytes[2];
    mP2 = bytes[3];
    if (n == HEADER_SIZE)
        return;
    if (n == HEADER_SIZE + 1)
    {
        mLe = ShortLength(bytes[4]).toCount();
        return;
    }
    if (n == HEADER_SIZE + 2)
    {
        if (bytes[4] != 0x01)
            throwLogged<InvalidParameterException>(mLogger, KS_HERE,
                                                   "apdu data invalid. LC is "
                                                       + std::to_string(bytes[4])
                                                       + " but should be 1");
        setCommandData(bytes + 5, bytes + n);
        return;
    }

    const bool extended = bytes[4] == 0x00;
    const std::size_t first = extended ? EXT_FIRST_LENGTH_SIZE : SHORT_FIRST_LENGTH_SIZE;
    const std::size_t second = extended ? EXT_SECOND_LENGTH_SIZE : SHORT_SECOND_LENGTH_SIZE;
    const std::size_t length =
        extended ? ExtendedLength(bytes[5], bytes[6]).toCount() : ShortLength(bytes[4]).toCount();
    const std::size_t dataStart = HEADER_SIZE + first;
    const std::size_t rest = n - dataStart;   // n >= 7 >= dataStart

    if (rest == 0)
    {
        mLe = length;
    }
    else if (rest == length)
    {
        setCommandData(bytes + dataStart, bytes + n);
    }
    else if (rest == length + second)
    {
        const std::size_t leStart = dataStart + length;
        setCommandData(bytes + dataStart, bytes + leStart);
        mLe = extended ? ExtendedLength(bytes[leStart], bytes[leStart + 1]).toCount()
                       : ShortLength(bytes[leStart]).toCount();
    }
    else
    {
        throwLogged<InvalidParameterException>(mLogger, KS_HERE, "apdu data invalid");
    }
}

void CommandApdu::setCommandData(const Byte* first, const Byte* last)
{
    mCommandData.assign(first, last);
}

Byte CommandApdu::getCLA() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::CommandApdu::getCLA");
    return mCla;
}

bool CommandApdu::isLcSet() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::CommandApdu::isLcSet");
    const bool result = !mCommandData.empty();
    mLogger.traceReturn(KS_HERE, "bool", "result", result);
    return result;
}

bool CommandApdu::isLeSet() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::CommandApdu::isLeSet");
    const bool result = mLe.has_value();
    mLogger.traceReturn(KS_HERE, "bool", "result", result);
    return result;
}

CommandApdu::LengthCommand CommandApdu::getLc() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::CommandApdu::getLc");
    if (mCommandData.empty())
        throwLogged<InvalidStateException>(mLogger, KS_HERE, "length command (LC) is not set");
    mLogger.traceReturn(KS_HERE, "LengthCommand", "this->mCommandData.size()", mCommandData.size());
    return mCommandData.size();
}

CommandApdu::LengthExpected CommandApdu::getLe() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::CommandApdu::getLe");
    if (!mLe)
        throwLogged<InvalidStateException>(mLogger, KS_HERE, "length expected (LE) is not set");
    mLogger.traceReturn(KS_HERE, "LengthExpected", "*( this->mLe )", *mLe);
    return *mLe;
}

void CommandApdu::setLe(LengthExpected ne)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::CommandApdu::setLe");
    // An Ne outside 1..65536 has no encoding: storing it would send a different one.
    if (ne == 0 || ne > 65536)
        throwLogged<InvalidParameterException>(mLogger, KS_HERE,
                                               "length expected (" + std::to_string(ne)
                                                   + ") must be 1 to 65536");
    mLe = ne;
}

bool CommandApdu::isExtendedLength() const
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::CommandApdu::isExtendedLength");
    if ((!mCommandData.empty() && mCommandData.size() >= 256) || (mLe && *mLe > 256))
        return true;
    mLogger.traceReturn(KS_HERE, "bool", "false", false);
    return false;
}

std::size_t CommandApdu::serializedSize() const
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::CommandApdu::serializedSize");
    if (mCommandData.size() > 65536)
        throwLogged<InvalidDataException>(mLogger, KS_HERE, "command data size exceeds max size");
    const bool extended = isExtendedLength();
    const std::size_t first = extended ? EXT_FIRST_LENGTH_SIZE : SHORT_FIRST_LENGTH_SIZE;
    const std::size_t second = extended ? EXT_SECOND_LENGTH_SIZE : SHORT_SECOND_LENGTH_SIZE;
    std::size_t size = HEADER_SIZE;
    if (!mCommandData.empty())
        size += first + mCommandData.size();
    if (mLe)
        size += mCommandData.empty() ? first : second;
    return size;
}

// Appends the canonical encoding to out.
void CommandApdu::encode(ByteString& out) const
{
    const bool extended = isExtendedLength();
    out.push_back(mCla);
    out.push_back(mIns);
    out.push_back(mP1);
    out.push_back(mP2);
    if (!mCommandData.empty())
    {
        if (extended)
        {
            const ExtendedLength lc(mCommandData.size());
            out.push_back(0x00);
            out.push_back(lc.getHigh());
            out.push_back(lc.getLow());
        }
        else
        {
            out.push_back(ShortLength(mCommandData.size()).getByte());
        }
        out.append(mCommandData);
    }
    if (mLe)
    {
        if (extended)
        {
            const ExtendedLength le(*mLe);
            if (mCommandData.empty())
                out.push_back(0x00);
            out.push_back(le.getHigh());
            out.push_back(le.getLow());
        }
        else
        {
            out.push_back(ShortLength(*mLe).getByte());
        }
    }
}

ByteString CommandApdu::encoding() const
{
    const std::size_t size = serializedSize();
    ByteString out;
    out.reserve(size);
    encode(out);
    if (out.size() != size)
        throwLogged<InternalErrorException>(mLogger, KS_HERE,
                                            "serialization failed. check length ("
                                                + std::to_string(out.size())
                                                + ") != serialized length ("
                                                + std::to_string(size) + ")");
    return out;
}

std::size_t CommandApdu::serializeTo(ByteString& out) const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::CommandApdu::serializeTo");
    // Built aside and swapped in: a failure leaves out as it was.
    ByteString bytes = encoding();
    out.swap(bytes);
    return out.size();
}

std::size_t CommandApdu::serializeTo(Byte* buffer, std::size_t size) const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::CommandApdu::serializeTo");
    const std::size_t needed = serializedSize();
    if (size < needed)
        throwLogged<LengthException>(mLogger, KS_HERE, "buffer too small");
    if (buffer == nullptr)
        throwLogged<NullPointerException>(mLogger, KS_HERE, "buffer is null");
    // Built aside first: a failure leaves the caller's buffer untouched.
    const ByteString bytes = encoding();
    std::memcpy(buffer, bytes.data(), bytes.size());
    return bytes.size();
}

} // namespace kestrova::Smartcard::iso7816
