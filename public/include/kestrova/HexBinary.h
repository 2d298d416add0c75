#pragma once

#include <kestrova/Bytes.h>

#include <string>

namespace kestrova {

/// Two lower-case hex digits per byte, no separators: {3B 00 FF} -> "3b00ff".
std::string encodeHexBinary(const ByteString& bytes);

/// The bytes of a hex text; digits of either case, with blanks, tabs and line
/// breaks allowed between them. Poco::DataFormatException for a character
/// that is not a hex digit or a last digit without its partner; never a
/// partial result.
ByteString decodeHexBinary(std::string text);

} // namespace kestrova
