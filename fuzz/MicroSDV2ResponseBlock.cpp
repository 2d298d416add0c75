// Fuzzes the checking and unpacking of a V2 response block.

#include <Smartcard/MicroSDV2Engine.h>

#include "ResponseBlockFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return fuzzResponseBlock<kestrova::Smartcard::MicroSDV2Engine::ResponseBlock>(data, size);
}
