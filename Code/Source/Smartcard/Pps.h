#pragma once

#include <kestrova/BitField.h>
#include <kestrova/Bytes.h>
#include <kestrova/Logger.h>
#include <kestrova/Serializable.h>

#include <Poco/SharedPtr.h>

#include <cstddef>

namespace kestrova::Smartcard::iso7816 {

/// A protocol and parameter selection message:
///   PPSS        initial byte, 0xFF in every message built here
///   PPS0        bits 0..3 protocol type T; bit 4 PPS1, bit 5 PPS2,
///               bit 6 PPS3 follows; bit 7 not interpreted
///   PPS1..PPS3  as announced by PPS0
///   PCK         XOR of all bytes before it
/// 3 to 6 bytes. Parsed from received bytes or built from a PPS1, then
/// serialized and compared; the parse stores PCK unchecked. A value.
class Pps : public Serializable
{
public:
    using Character = BitField<unsigned char>;

    class PpsS : public Character
    {
    public:
        /// 0xFF, copied from the one process-wide default.
        PpsS();
        explicit PpsS(unsigned char value) : Character(value) {}
    };
    class Pps0 : public Character
    {
    public:
        using Character::Character;
        bool isPps1Present() const { return isBitSet(4); }
        bool isPps2Present() const { return isBitSet(5); }
        bool isPps3Present() const { return isBitSet(6); }
        void setPps1Present() { setBit(4); }
    };
    class Pps1 : public Character { public: using Character::Character; };
    class Pps2 : public Character { public: using Character::Character; };
    class Pps3 : public Character { public: using Character::Character; };
    class Pck : public Character { public: using Character::Character; };

    /// Parses the message at the start of the size bytes. LengthException
    /// "length exceeds data boundaries" when they end before its PCK,
    /// NullPointerException "pps data is null" for a null pointer to bytes.
    Pps(const Byte* bytes, std::size_t size);
    /// FF 11 PPS1 PCK: protocol T=1 with the given PPS1.
    explicit Pps(const Pps1& pps1);
    Pps(const Pps& other) = default;
    Pps& operator=(const Pps& other) = default;
    ~Pps() override = default;

    Pps0 getPps0() const { return mPps0; }
    /// XOR of PPSS, PPS0 and the present PPS1 to PPS3.
    Pck calculatePck() const;

    std::size_t serializedSize() const override { return mLength; }
    std::size_t serializeTo(ByteString& out) const override;
    /// Zero-fills the whole buffer, then writes the message from its start.
    /// LengthException "buffer too small", NullPointerException "buffer is
    /// null", both before anything is written.
    std::size_t serializeTo(Byte* buffer, std::size_t size) const override;
    using Serializable::serialize;

private:
    Logger mLogger;
    PpsS mPpss;
    Pps0 mPps0;
    Poco::SharedPtr<Pps1> mPps1;
    Poco::SharedPtr<Pps2> mPps2;
    Poco::SharedPtr<Pps3> mPps3;
    Pck mPck;
    std::size_t mLength = 0;
};

} // namespace kestrova::Smartcard::iso7816
