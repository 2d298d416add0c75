// Feeds arbitrary bytes as a V4 response block read from the card: its
// checks must refuse bad blocks with the library's exceptions, never read
// past the block and never crash.

#include <Smartcard/MicroSDV4Engine.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

using kestrova::Smartcard::MicroSDV4Engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MicroSDV4Engine::ResponseBlock response;
    std::memcpy(response.data(0), data, size < 4096 ? size : 4096);
    try
    {
        response.validate();
        response.getResponseType();
    }
    catch (const kestrova::Exception&)
    {
        // Refused as it should be; unpacking must refuse it on its own too.
    }
    try
    {
        const kestrova::ByteString apdu = response.getApdu().serialize();
        if (apdu.size() > 4096)
            __builtin_trap();
    }
    catch (const kestrova::Exception&)
    {
    }
    return 0;
}
