// Parses arbitrary bytes as an answer to reset. An answer that parses is
// exactly the bytes it consumed, and parses back to itself.

#include <Smartcard/Atr.h>

#include <kestrova/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using kestrova::ByteString;
using kestrova::Smartcard::iso7816::Atr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try
    {
        const Atr atr = Atr::Create(data, data + size);
        const ByteString encoding = atr.serialize();
        if (encoding.size() != atr.serializedSize() || encoding.size() > size
            || encoding != ByteString(data, encoding.size()) || !atr.isTckValid())
            std::abort();
        const Atr again = Atr::Create(encoding);
        if (again.serialize() != encoding || again.hasTCK() != atr.hasTCK()
            || again.getProtocols() != atr.getProtocols())
            std::abort();
    }
    catch (const kestrova::LengthException&)
    {
    }
    catch (const kestrova::InvalidDataException&)
    {
    }
    return 0;
}
