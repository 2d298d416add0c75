// Builds a response APDU from arbitrary bytes: it keeps them unchanged, and
// its encoding builds the same response again.

#include <Smartcard/ResponseApdu.h>

#include <kestrova/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using kestrova::ByteString;
using kestrova::Smartcard::iso7816::ResponseApdu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try
    {
        const ResponseApdu response(data, size);
        const ByteString encoding = response.serialize();
        if (encoding != ByteString(data, size) || response.getData() != encoding.substr(0, size - 2))
            std::abort();
        if (ResponseApdu(encoding).serialize() != encoding)
            std::abort();
    }
    catch (const kestrova::InvalidParameterException&)
    {
        if (size >= 2)
            std::abort();
    }
    return 0;
}
