#pragma once

#include <kestrova/Bytes.h>

#include <cstddef>

namespace kestrova {

/// An object with a byte encoding. Every implementation keeps three promises:
/// both serializeTo forms produce the same bytes, their count equals
/// serializedSize(), and the buffer form refuses a buffer smaller than
/// serializedSize() with LengthException "buffer too small" without writing
/// a byte into it.
class Serializable
{
public:
    /// Writes the encoding to the start of the buffer; returns the bytes written.
    virtual std::size_t serializeTo(Byte* buffer, std::size_t size) const = 0;
    /// Replaces the whole content of out by the encoding; returns its new length.
    virtual std::size_t serializeTo(ByteString& out) const = 0;
    /// A fresh byte string holding the encoding.
    virtual ByteString serialize() const;
    virtual std::size_t serializedSize() const = 0;
    virtual ~Serializable() = default;
};

} // namespace kestrova
