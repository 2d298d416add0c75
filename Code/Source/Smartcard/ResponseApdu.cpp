#include "ResponseApdu.h"

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

#include <cstring>
#include <string>

namespace kestrova::Smartcard::iso7816 {

ResponseApdu::ResponseApdu(const ByteString& bytes)
    : mLogger("kestrova.Smartcard.iso7816.ResponseApdu")
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::ResponseApdu::ResponseApdu");
    init(bytes.data(), bytes.size());
}

ResponseApdu::ResponseApdu(const Byte* bytes, std::size_t length)
    : mLogger("kestrova.Smartcard.iso7816.ResponseApdu")
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::ResponseApdu::ResponseApdu");
    if (bytes == nullptr && length != 0)
        throwLogged<NullPointerException>(mLogger, KS_HERE, "response data is null");
    init(bytes, length);
}

void ResponseApdu::init(const Byte* bytes, std::size_t length)
{
    if (length < 2)
        throwLogged<InvalidParameterException>(mLogger, KS_HERE,
                                               "wrong length (" + std::to_string(length) + ")");
    mByteArray.assign(bytes, length);
}

ByteString ResponseApdu::getData() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::ResponseApdu::getData");
    return mByteArray.substr(0, serializedSize() - 2);
}

std::size_t ResponseApdu::serializedSize() const
{
    if (mByteArray.size() < 2)
        throwLogged<InternalErrorException>(mLogger, KS_HERE,
                                            "wrong length (" + std::to_string(mByteArray.size())
                                                + ")");
    return mByteArray.size();
}

std::size_t ResponseApdu::serializeTo(ByteString& out) const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::ResponseApdu::serializeTo");
    const std::size_t size = serializedSize();
    out.reserve(size);
    out.assign(mByteArray);
    return out.size();
}

std::size_t ResponseApdu::serializeTo(Byte* buffer, std::size_t size) const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::ResponseApdu::serializeTo");
    const std::size_t needed = serializedSize();
    if (size < needed)
        throwLogged<LengthException>(mLogger, KS_HERE, "buffer too small");
    if (buffer == nullptr)
        throwLogged<NullPointerException>(mLogger, KS_HERE, "buffer is null");
    std::memcpy(buffer, mByteArray.data(), needed);
    return needed;
}

} // namespace kestrova::Smartcard::iso7816
