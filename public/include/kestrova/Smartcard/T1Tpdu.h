#pragma once

#include <kestrova/BitField.h>
#include <kestrova/Bytes.h>
#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/Logger.h>
#include <kestrova/Serializable.h>
#include <kestrova/ThrowLogged.h>

#include <Poco/SharedPtr.h>

#include <cstddef>

namespace kestrova::Smartcard::iso7816 {

/// One T=1 block as its byte image:
///   0      NAD  node address (0 in blocks built here; received ones kept)
///   1      PCB  protocol control byte, see Pcb
///   2      LEN  number of INF bytes, 0 to 254
///   3..    INF  information field
///   3+LEN  EDC  exclusive-or of all bytes before it
/// A value. Built blocks always carry a valid EDC; a parsed block keeps the
/// EDC it arrived with (isCrcValid tells). No operation changes a block when
/// it throws.
class T1Tpdu : public Serializable
{
public:
    static constexpr std::size_t MAX_LEN_INFO = 254;
    /// The most bytes a received block may take (LEN + 4).
    static constexpr std::size_t MAX_RECEIVED_SIZE = 256;

    /// Block types, valued by their PCB bit patterns.
    enum BlockType : Byte
    {
        IBlock = 0x00,
        RBlock = 0x80,
        SBlock = 0xC0,
    };

    /// A protocol control byte. Every byte value is exactly one block type:
    /// bit 7 clear an I-block, bits 7-6 = 10 an R-block, 11 an S-block.
    class Pcb
    {
    public:
        explicit Pcb(Byte value);
        Pcb(const Pcb& other) = default;
        Pcb& operator=(const Pcb& other) = default;
        virtual ~Pcb();

        Byte getValue() const;
        BlockType getBlockType() const;
        /// An IBlockPcb, RBlockPcb or SBlockPcb by the byte's block type.
        static Poco::SharedPtr<Pcb> Create(Byte value);

    protected:
        Logger mLogger;
        BitField<Byte> mPcb;
    };

    /// I-block PCB: bit 6 N(S), the send sequence number; bit 5 M, more
    /// blocks of the chain follow. The constructors do not check the type.
    class IBlockPcb : public Pcb
    {
    public:
        IBlockPcb();
        explicit IBlockPcb(Byte value);
        explicit IBlockPcb(const Pcb& pcb);
        ~IBlockPcb() override;

        void setSequenceNumber(bool value);
        bool getSequenceNumber() const;
        void setMoreDataBit(bool value);
        bool getMoreDataBit() const;

    private:
        Logger mOwnLogger;
    };

    /// R-block PCB: bit 4 N(R), the I-block expected next; bits 1-0 the
    /// error code (0 none, 1 and 2 errors, 3 undefined). The constructors do
    /// not check the type.
    class RBlockPcb : public Pcb
    {
    public:
        /// 0x80, or 0x90 with N(R) set.
        explicit RBlockPcb(bool sequenceNumber);
        explicit RBlockPcb(Byte value);
        explicit RBlockPcb(const Pcb& pcb);
        ~RBlockPcb() override;

        int getError() const;
        void setSequenceNumber(bool value);
        bool getSequenceNumber() const;

    private:
        Logger mOwnLogger;
    };

    /// S-block PCB: the whole byte is the command. The constructors do not
    /// check the type; getCommand does.
    class SBlockPcb : public Pcb
    {
    public:
        explicit SBlockPcb(Byte value);
        explicit SBlockPcb(const Pcb& pcb);
        ~SBlockPcb() override;

        /// InvalidDataException for an I-block or R-block byte.
        Byte getCommand() const;

        static const SBlockPcb& RequestInfoSizeChangePcb();          // 0xC1
        static const SBlockPcb& ResponseInfoSizeChangePcb();         // 0xE1
        static const SBlockPcb& ResponseWaitingTimeExtensionPcb();   // 0xE3

    private:
        Logger mOwnLogger;
    };

    T1Tpdu(BitField<Byte> nad, Pcb pcb);
    T1Tpdu(BitField<Byte> nad, Pcb pcb, Byte info);
    /// LengthException for more than 254 INF bytes.
    T1Tpdu(BitField<Byte> nad, Pcb pcb, const ByteString& info);
    /// Parses the block at the start of size received bytes; reads only the
    /// LEN + 4 bytes it announces. InvalidParameterException when they are
    /// more than 256 or more than size, NullPointerException "block data is
    /// null" for a null pointer to bytes. The EDC is not checked here.
    T1Tpdu(const Byte* bytes, std::size_t size);
    T1Tpdu(const T1Tpdu& other);
    /// Takes the other block's image; keeps this block's logger.
    T1Tpdu& operator=(const T1Tpdu& other);
    ~T1Tpdu() override;

    /// Byte 2 plus 4; the caller has at least three bytes there.
    static std::size_t parseT1TpduLength(const Byte* bytes);
    /// NAD, C1, 01, size, EDC.
    static T1Tpdu createInfoSizeChangeRequest(BitField<Byte> nad, Byte size);
    /// NAD, E1, 01, size, EDC.
    static T1Tpdu createInfoSizeChangeResponse(BitField<Byte> nad, Byte size);

    /// Equal byte images, EDC included, whatever the subclass.
    bool operator==(const T1Tpdu& other) const;
    bool operator!=(const T1Tpdu& other) const { return !(*this == other); }

    Pcb getPcb() const;
    BlockType getBlockType() const;
    /// The PCB as IBlockPcb, RBlockPcb or SBlockPcb; InvalidParsingException
    /// "unexpected block type" when the block is of another type.
    template <typename T>
    T getPcbAs() const;
    /// Replaces the PCB and recomputes the EDC.
    void setPcb(const Pcb& pcb);
    void setPcb(Byte pcb);

    Byte getInfoSize() const;
    ByteString getInfo() const;
    bool isCrcValid() const;
    /// Writes the EDC of the bytes before it into the last byte.
    void calculateCrc();

    /// LengthException "buffer too small", NullPointerException "buffer is
    /// null", both before anything is written; the rest of the buffer is
    /// left as it was.
    std::size_t serializeTo(Byte* buffer, std::size_t size) const override;
    std::size_t serializeTo(ByteString& out) const override;
    std::size_t serializedSize() const override;

protected:
    Logger mLogger;
    ByteString mImage;

private:
    void build(const BitField<Byte>& nad, const Pcb& pcb, const ByteString& info);
};

/// A block that the terminal sends.
class CommandT1Tpdu : public T1Tpdu
{
public:
    CommandT1Tpdu(BitField<Byte> nad, Pcb pcb);
    CommandT1Tpdu(BitField<Byte> nad, Pcb pcb, const ByteString& info);
    /// A copy of any block's image, used to answer a received block.
    explicit CommandT1Tpdu(const T1Tpdu& other);
    CommandT1Tpdu(const CommandT1Tpdu& other) = default;
    CommandT1Tpdu& operator=(const CommandT1Tpdu& other) = default;
    ~CommandT1Tpdu() override;
};

/// A block received from the card.
class ResponseT1Tpdu : public T1Tpdu
{
public:
    /// See the parsing constructor of T1Tpdu.
    ResponseT1Tpdu(const Byte* bytes, std::size_t size);
    ResponseT1Tpdu(const ResponseT1Tpdu& other) = default;
    ResponseT1Tpdu& operator=(const ResponseT1Tpdu& other) = default;
    ~ResponseT1Tpdu() override;
};

template <typename T>
T T1Tpdu::getPcbAs() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::T1Tpdu::getPcbAs");
    const Poco::SharedPtr<Pcb> pcb = Pcb::Create(mImage[1]);
    const T* typed = dynamic_cast<const T*>(pcb.get());
    if (typed == nullptr)
        throwLogged<InvalidParsingException>(mLogger, KS_HERE, "unexpected block type");
    return *typed;
}

} // namespace kestrova::Smartcard::iso7816
