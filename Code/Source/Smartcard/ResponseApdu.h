#pragma once

#include <kestrova/Bytes.h>
#include <kestrova/Logger.h>
#include <kestrova/Serializable.h>

#include <cstddef>

namespace kestrova::Smartcard::iso7816 {

/// A response APDU: response data followed by SW1 SW2, carried unchanged.
/// Always holds at least the two status bytes; a shorter input is refused
/// with InvalidParameterException "wrong length (n)". A value; not locked.
class ResponseApdu : public Serializable
{
public:
    explicit ResponseApdu(const ByteString& bytes);
    /// Copies length bytes; NullPointerException "response data is null"
    /// for a null pointer to bytes.
    ResponseApdu(const Byte* bytes, std::size_t length);
    ResponseApdu(const ResponseApdu& other) = default;
    ResponseApdu& operator=(const ResponseApdu& other) = default;
    ~ResponseApdu() override = default;

    /// All bytes but SW1 SW2.
    ByteString getData() const;

    /// LengthException "buffer too small", NullPointerException "buffer is
    /// null", both before anything is written.
    std::size_t serializeTo(Byte* buffer, std::size_t size) const override;
    std::size_t serializeTo(ByteString& out) const override;
    using Serializable::serialize;
    std::size_t serializedSize() const override;

private:
    void init(const Byte* bytes, std::size_t length);

    Logger mLogger;
    ByteString mByteArray;
};

} // namespace kestrova::Smartcard::iso7816
