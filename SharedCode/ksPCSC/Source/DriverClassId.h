#pragma once

// The class id of the reader driver's driver object: the driver's
// installation names it for the driver host, which asks the library's
// class-object export for it. The driver and whoever hosts it include this
// header, and nothing else of the driver: constants only.

#include <platform/Com.h>

// The same id in the text form that the host's --clsid option takes.
#define KS_VIRTUAL_SC_READER_DRIVER_CLSID_TEXT "{0F62C8DE-09D9-4FAD-9CD3-3FDA7EA95E0F}"

inline constexpr CLSID CLSID_VirtualSCReaderDriver = {
    0x0F62C8DE, 0x09D9, 0x4FAD, {0x9C, 0xD3, 0x3F, 0xDA, 0x7E, 0xA9, 0x5E, 0x0F}};
