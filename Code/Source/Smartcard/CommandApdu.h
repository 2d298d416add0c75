#pragma once

#include <kestrova/Bytes.h>
#include <kestrova/Logger.h>
#include <kestrova/Serializable.h>

#include <cstddef>
#include <optional>

namespace kestrova::Smartcard::iso7816 {

/// A command APDU: header CLA INS P1 P2, optional command data with its Lc
/// field, optional expected length Le. Built only by parsing bytes of any of
/// the cases 1, 2, 3 and 4 in short or extended form; serialized canonically:
/// the short form whenever both lengths fit it, else the extended form.
/// A value; not locked. Malformed bytes are refused with
/// InvalidParameterException and leave no object.
class CommandApdu : public Serializable
{
public:
    /// Nc, the number of command data bytes, as a plain count (1 to 65536).
    using LengthCommand = std::size_t;
    /// Ne, the expected number of response bytes, as a plain count
    /// (1 to 65536; 256 and 65536 are never stored as their encoded 00).
    using LengthExpected = std::size_t;

    static constexpr std::size_t HEADER_SIZE = 4;
    static constexpr std::size_t SHORT_FIRST_LENGTH_SIZE = 1;
    static constexpr std::size_t EXT_FIRST_LENGTH_SIZE = 3;
    static constexpr std::size_t SHORT_SECOND_LENGTH_SIZE = 1;
    static constexpr std::size_t EXT_SECOND_LENGTH_SIZE = 2;

    /// One length byte: 00 stands for 256. InvalidParameterException
    /// "length (n) exceeds 256" for a larger count.
    class ShortLength
    {
    public:
        explicit ShortLength(Byte encoded) : mByte(encoded) {}
        explicit ShortLength(std::size_t count);
        Byte getByte() const { return mByte; }
        std::size_t toCount() const { return mByte == 0 ? 256 : mByte; }

    private:
        Byte mByte;
    };

    /// Two length bytes, most significant first: 00 00 stands for 65536.
    /// InvalidParameterException "length (n) exceeds 65536" for a larger count.
    class ExtendedLength
    {
    public:
        ExtendedLength(Byte high, Byte low) : mHigh(high), mLow(low) {}
        explicit ExtendedLength(std::size_t count);
        Byte getHigh() const { return mHigh; }
        Byte getLow() const { return mLow; }
        std::size_t toCount() const
        {
            const std::size_t count = std::size_t(mHigh) * 256 + mLow;
            return count == 0 ? 65536 : count;
        }

    private:
        Byte mHigh;
        Byte mLow;
    };

    /// Parses the size bytes; the command keeps its own copy.
    CommandApdu(const Byte* bytes, std::size_t size);
    explicit CommandApdu(const ByteString& bytes);
    CommandApdu(const CommandApdu& other) = default;
    CommandApdu& operator=(const CommandApdu& other) = default;
    ~CommandApdu() override;

    Byte getCLA() const;
    bool isLcSet() const;
    bool isLeSet() const;
    /// InvalidStateException "length command (LC) is not set" without data.
    LengthCommand getLc() const;
    /// InvalidStateException "length expected (LE) is not set" without Le.
    LengthExpected getLe() const;
    /// InvalidParameterException for an Ne that no encoding carries
    /// (0 or above 65536); the command keeps its Le then.
    void setLe(LengthExpected ne);
    /// The form that serialization uses: Nc of 256 or more, or Ne above 256.
    bool isExtendedLength() const;

    std::size_t serializeTo(Byte* buffer, std::size_t size) const override;
    std::size_t serializeTo(ByteString& out) const override;
    using Serializable::serialize;
    std::size_t serializedSize() const override;

private:
    /// Parses n bytes; reads none beyond them.
    void init(const Byte* bytes, std::size_t n);
    void setCommandData(const Byte* first, const Byte* last);
    void encode(ByteString& out) const;
    /// The canonical encoding, checked against serializedSize().
    ByteString encoding() const;

    Logger mLogger;
    Byte mCla = 0;
    Byte mIns = 0;
    Byte mP1 = 0;
    Byte mP2 = 0;
    ByteString mCommandData;
    std::optional<LengthExpected> mLe;
};

} // namespace kestrova::Smartcard::iso7816
