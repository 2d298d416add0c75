#pragma once

#include <cstdint>
#include <string>

namespace kestrova {

/// The unsigned 8-bit type of all card data.
using Byte = std::uint8_t;

/// A growable string of bytes: APDUs, answers to reset, blocks and their
/// information fields travel in this form. Sizes are unsigned.
using ByteString = std::basic_string<Byte>;

} // namespace kestrova
