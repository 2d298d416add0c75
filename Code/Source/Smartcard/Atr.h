#pragma once

#include <kestrova/BitField.h>
#include <kestrova/Bytes.h>
#include <kestrova/Logger.h>
#include <kestrova/Serializable.h>

#include <Poco/SharedPtr.h>

#include <cstddef>
#include <cstdint>
#include <set>

namespace kestrova::Smartcard::iso7816 {

/// An answer to reset: TS, T0, up to four groups of interface characters,
/// the historical bytes and the check character TCK. Made only by Create(),
/// which is strict about the lengths that the format characters announce and
/// about TCK, and ignores bytes after the answer (transports pad their
/// field). An immutable value; copies may travel between threads.
/// Failures: LengthException for a short input, InvalidDataException for a
/// fifth group or a wrong TCK; no partly parsed answer is ever returned.
class Atr : public Serializable
{
public:
    using Character = BitField<unsigned char>;

    /// A format character: bits 4 to 7 announce TAi, TBi, TCi and TDi of
    /// the next group.
    class GroupIndicator : public Character
    {
    public:
        using Character::Character;
        bool hasTA() const { return isBitSet(4); }
        bool hasTB() const { return isBitSet(5); }
        bool hasTC() const { return isBitSet(6); }
        bool hasTD() const { return isBitSet(7); }
    };

    /// TD1 to TD3: bits 0 to 3 name a protocol type T.
    class ProtocolIndicator : public GroupIndicator
    {
    public:
        using GroupIndicator::GroupIndicator;
        unsigned getProtocol() const { return getMaskedBits(0x0F); }
    };

    class TS : public Character { public: using Character::Character; };
    class T0 : public GroupIndicator
    {
    public:
        using GroupIndicator::GroupIndicator;
        /// K, the number of historical bytes.
        unsigned getHistoricalBytesCount() const { return getMaskedBits(0x0F); }
    };
    class TA1 : public Character { public: using Character::Character; };
    class TB1 : public Character { public: using Character::Character; };
    class TC1 : public Character { public: using Character::Character; };
    class TD1 : public ProtocolIndicator { public: using ProtocolIndicator::ProtocolIndicator; };
    class TA2 : public Character { public: using Character::Character; };
    class TB2 : public Character { public: using Character::Character; };
    class TC2 : public Character { public: using Character::Character; };
    class TD2 : public ProtocolIndicator { public: using ProtocolIndicator::ProtocolIndicator; };
    class TA3 : public Character { public: using Character::Character; };
    class TB3 : public Character { public: using Character::Character; };
    class TC3 : public Character { public: using Character::Character; };
    class TD3 : public ProtocolIndicator { public: using ProtocolIndicator::ProtocolIndicator; };
    class TA4 : public Character { public: using Character::Character; };
    class TB4 : public Character { public: using Character::Character; };
    class TC4 : public Character { public: using Character::Character; };
    /// The last TD: a fifth group is not supported, so bits 4 to 7 must be
    /// clear (InvalidDataException otherwise).
    class TD4 : public Character
    {
    public:
        TD4();
        explicit TD4(unsigned char value);
        unsigned getProtocol() const { return getMaskedBits(0x0F); }

    private:
        Logger mLogger;
    };
    class TCK : public Character { public: using Character::Character; };

    /// Parses the answer at the start of [first, last).
    static Atr Create(const Byte* first, const Byte* last);
    static Atr Create(const ByteString& bytes);
    /// The zero-padded 64-byte answer-to-reset field of a receive sector.
    static Atr Create(const Byte (&field)[64]);

    /// The empty answer: no bytes at all. Only the starting point of Create().
    Atr();
    Atr(const Atr& other) = default;
    Atr& operator=(const Atr& other) = default;
    ~Atr() override = default;

    TS getTS() const { return TS(mTs); }
    T0 getT0() const { return T0(mT0); }

    // Each getter returns a new copy; an absent character gives one holding 0.
    // Ask the presence test first.
    Poco::SharedPtr<TA1> getTA1() const { return character<TA1>(0); }
    Poco::SharedPtr<TB1> getTB1() const { return character<TB1>(1); }
    Poco::SharedPtr<TC1> getTC1() const { return character<TC1>(2); }
    Poco::SharedPtr<TD1> getTD1() const { return character<TD1>(3); }
    Poco::SharedPtr<TA2> getTA2() const { return character<TA2>(4); }
    Poco::SharedPtr<TB2> getTB2() const { return character<TB2>(5); }
    Poco::SharedPtr<TC2> getTC2() const { return character<TC2>(6); }
    Poco::SharedPtr<TD2> getTD2() const { return character<TD2>(7); }
    Poco::SharedPtr<TA3> getTA3() const { return character<TA3>(8); }
    Poco::SharedPtr<TB3> getTB3() const { return character<TB3>(9); }
    Poco::SharedPtr<TC3> getTC3() const { return character<TC3>(10); }
    Poco::SharedPtr<TD3> getTD3() const { return character<TD3>(11); }
    Poco::SharedPtr<TA4> getTA4() const { return character<TA4>(12); }
    Poco::SharedPtr<TB4> getTB4() const { return character<TB4>(13); }
    Poco::SharedPtr<TC4> getTC4() const { return character<TC4>(14); }
    Poco::SharedPtr<TD4> getTD4() const { return character<TD4>(15); }
    Poco::SharedPtr<TCK> getTCK() const { return new TCK(mHasTck ? mTck : 0); }

    bool hasTA1() const { return has(0); }
    bool hasTB1() const { return has(1); }
    bool hasTC1() const { return has(2); }
    bool hasTD1() const { return has(3); }
    bool hasTA2() const { return has(4); }
    bool hasTB2() const { return has(5); }
    bool hasTC2() const { return has(6); }
    bool hasTD2() const { return has(7); }
    bool hasTA3() const { return has(8); }
    bool hasTB3() const { return has(9); }
    bool hasTC3() const { return has(10); }
    bool hasTD3() const { return has(11); }
    bool hasTA4() const { return has(12); }
    bool hasTB4() const { return has(13); }
    bool hasTC4() const { return has(14); }
    bool hasTD4() const { return has(15); }
    bool hasTCK() const { return mHasTck; }

    ByteString getHistoricalBytes() const { return mHistoricalBytes; }
    /// The protocol types named by TD1 to TD4 (15 included); {0} without any TD.
    std::set<unsigned> getProtocols() const;
    /// XOR of T0 up to the byte before the last of the encoding: the check
    /// character when TCK is present. InternalErrorException "internal error
    /// on atr serialization" for an encoding under 3 bytes.
    TCK calculateTck() const;
    /// True without TCK, else TCK equals calculateTck().
    bool isTckValid() const;

    /// The consumed length: the bytes of the answer, padding not counted.
    std::size_t serializedSize() const override;
    std::size_t serializeTo(ByteString& out) const override;
    /// Zero-fills the whole buffer, then writes the answer from its start.
    std::size_t serializeTo(Byte* buffer, std::size_t size) const override;
    using Serializable::serialize;

private:
    // Interface characters by index: 4 * (group - 1) + 0 for TA, 1 TB, 2 TC, 3 TD.
    static constexpr std::size_t CHARACTER_COUNT = 16;

    bool has(std::size_t index) const { return (mPresent >> index) & 1U; }
    template <class C>
    Poco::SharedPtr<C> character(std::size_t index) const
    {
        return new C(has(index) ? mCharacters[index] : 0);
    }
    void appendEncoding(ByteString& out) const;
    /// XOR of T0, the interface characters and the historical bytes.
    Byte checkValue() const;

    Logger mLogger;
    Byte mTs = 0;
    Byte mT0 = 0;
    Byte mCharacters[CHARACTER_COUNT] = {};
    std::uint16_t mPresent = 0;
    ByteString mHistoricalBytes;
    bool mHasTck = false;
    Byte mTck = 0;
    std::size_t mConsumedLength = 0;
};

} // namespace kestrova::Smartcard::iso7816
