// Fuzzes the checking and unpacking of a V4 response block.

#include <Smartcard/MicroSDV4Engine.h>

#include "ResponseBlockFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return fuzzResponseBlock<kestrova::Smartcard::MicroSDV4Engine::ResponseBlock>(data, size);
}
