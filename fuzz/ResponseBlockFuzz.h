#pragma once

// Feeds arbitrary bytes as a response block read from the card: its checks
// must refuse bad blocks with the library's exceptions, never read past the
// block and never crash. Shared by the V2 and V4 response-block targets.

#include <kestrova/Bytes.h>
#include <kestrova/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

template <class RESPONSE_BLOCK>
int fuzzResponseBlock(const std::uint8_t* data, std::size_t size)
{
    RESPONSE_BLOCK response;
    const std::size_t blockSize = response.length(0);
    std::memcpy(response.data(0), data, size < blockSize ? size : blockSize);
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
        if (apdu.size() > blockSize)
            __builtin_trap();
    }
    catch (const kestrova::Exception&)
    {
    }
    return 0;
}
