// Parses arbitrary bytes as a command APDU. A command that parses must
// re-encode canonically, and its encoding must parse back to the same command.

#include <Smartcard/CommandApdu.h>

#include <kestrova/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using kestrova::ByteString;
using kestrova::Smartcard::iso7816::CommandApdu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ByteString encoding;
    try
    {
        const CommandApdu apdu(data, size);
        encoding = apdu.serialize();
        if (encoding.size() != apdu.serializedSize() || encoding.size() > size)
            std::abort();
        const CommandApdu again(encoding);
        if (again.serialize() != encoding || again.isLcSet() != apdu.isLcSet()
            || again.isLeSet() != apdu.isLeSet()
            || (apdu.isLcSet() && again.getLc() != apdu.getLc())
            || (apdu.isLeSet() && again.getLe() != apdu.getLe()))
            std::abort();
    }
    catch (const kestrova::InvalidParameterException&)
    {
        // Malformed input is refused; that is the expected way out. A refused
        // re-encoding, though, would be a fault.
        if (!encoding.empty())
            std::abort();
    }
    return 0;
}
