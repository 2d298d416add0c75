// The tray program's check of a card-state message from the pipe: any bytes
// are refused or give a drive mask and index of drives 'A' to 'Z'.

#include "orvalstat.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    DWORD mask = 0;
    WORD index = 0;
    if (size > 64)
        return 0;   // the listener reads at most 10 bytes; longer inputs add nothing
    if (ReadCardStateMessage(data, static_cast<DWORD>(size), &mask, &index))
    {
        if (size != 10 || (mask & 0xFC000000u) != 0 || (index > 25 && index != NO_DRIVE))
            std::abort();
    }
    return 0;
}
