#include "Pps.h"

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

#include <cstring>

namespace kestrova::Smartcard::iso7816 {

namespace {

const Pps::PpsS& defaultPpsS()
{
    static const Pps::PpsS value(0xFF);
    return value;
}

} // namespace

Pps::PpsS::PpsS() : Character(defaultPpsS())
{
}

Pps::Pps(const Byte* bytes, std::size_t size) : mLogger("kestrova.Smartcard.iso7816.Pps")
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::Pps::Pps");
    if (bytes == nullptr && size != 0)
        throwLogged<NullPointerException>(mLogger, KS_HERE, "pps data is null");
    // The announced length is known after PPS0; check it before reading on.
    if (size < 3)
        throwLogged<LengthException>(mLogger, KS_HERE, "length exceeds data boundaries");
    std::size_t p = 0;
    mPpss = PpsS(bytes[p++]);
    mPps0 = Pps0(bytes[p++]);
    const std::size_t length = 3 + mPps0.isPps1Present() + mPps0.isPps2Present()
                               + mPps0.isPps3Present();
    if (size < length)
        throwLogged<LengthException>(mLogger, KS_HERE, "length exceeds data boundaries");
    if (mPps0.isPps1Present())
        mPps1 = new Pps1(bytes[p++]);
    if (mPps0.isPps2Present())
        mPps2 = new Pps2(bytes[p++]);
    if (mPps0.isPps3Present())
        mPps3 = new Pps3(bytes[p++]);
    mPck = Pck(bytes[p++]);
    mLength = p;
}

Pps::Pps(const Pps1& pps1)
    : mLogger("kestrova.Smartcard.iso7816.Pps"), mPps0(0x01), mPps1(new Pps1(pps1)), mLength(4)
{
    mPps0.setPps1Present();
    mPck = calculatePck();
}

Pps::Pck Pps::calculatePck() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::Pps::calculatePck");
    Pck pck;
    pck ^= mPpss;
    pck ^= mPps0;
    if (mPps1)
        pck ^= *mPps1;
    if (mPps2)
        pck ^= *mPps2;
    if (mPps3)
        pck ^= *mPps3;
    if (mLogger.is(PRIO_TRACE))
        mLogger.log(KS_HERE, "pck = " + Logger::byteText(pck.getBits()), PRIO_TRACE);
    return pck;
}

std::size_t Pps::serializeTo(ByteString& out) const
{
    out.clear();
    out.reserve(mLength);
    out.push_back(mPpss.getBits());
    out.push_back(mPps0.getBits());
    if (mPps1)
        out.push_back(mPps1->getBits());
    if (mPps2)
        out.push_back(mPps2->getBits());
    if (mPps3)
        out.push_back(mPps3->getBits());
    out.push_back(mPck.getBits());
    return out.size();
}

std::size_t Pps::serializeTo(Byte* buffer, std::size_t size) const
{
    if (size < mLength)
        throwLogged<LengthException>(mLogger, KS_HERE, "buffer too small");
    if (buffer == nullptr)
        throwLogged<NullPointerException>(mLogger, KS_HERE, "buffer is null");
    ByteString message;
    serializeTo(message);
    std::memset(buffer, 0, size);
    std::memcpy(buffer, message.data(), message.size());
    return message.size();
}

} // namespace kestrova::Smartcard::iso7816
