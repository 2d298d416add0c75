#pragma once

#include <kestrova/Bytes.h>

#include <Poco/SharedPtr.h>

#include <cstddef>
#include <list>
#include <string>
#include <vector>

namespace kestrova {

/// Cuts the bytes into parts of partSize bytes in order; the last part holds
/// the rest. Input shorter than partSize (the empty one too) gives one part,
/// the whole input. InvalidParameterException for a part size of 0.
Poco::SharedPtr<std::vector<ByteString>> splitIntoParts(const ByteString& bytes,
                                                        std::size_t partSize);

/// Cuts the text at every delimiter: k delimiters give k + 1 parts, empty
/// ones kept; the empty text gives one empty part.
Poco::SharedPtr<std::list<std::string>> splitAt(const std::string& text, char delimiter);

} // namespace kestrova
