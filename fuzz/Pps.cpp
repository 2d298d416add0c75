// Parses arbitrary bytes as a PPS message. A message that parses is exactly
// the bytes it read, and parses back to itself.

#include <Smartcard/Pps.h>

#include <kestrova/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using kestrova::ByteString;
using kestrova::Smartcard::iso7816::Pps;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try
    {
        const Pps pps(data, size);
        const ByteString message = pps.serialize();
        if (message.size() < 3 || message.size() > 6 || message.size() > size
            || message != ByteString(data, message.size()))
            std::abort();
        if (Pps(message.data(), message.size()).serialize() != message)
            std::abort();
    }
    catch (const kestrova::LengthException&)
    {
    }
    return 0;
}
