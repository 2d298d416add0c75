#include <kestrova/Smartcard/T1Tpdu.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace kestrova::Smartcard::iso7816 {

namespace {

constexpr std::size_t NAD_OFFSET = 0;
constexpr std::size_t PCB_OFFSET = 1;
constexpr std::size_t LEN_OFFSET = 2;
constexpr std::size_t INFO_OFFSET = 3;
// NAD, PCB, LEN and EDC around the information field.
constexpr std::size_t FRAME_SIZE = 4;

// I-block: bit 6 N(S), bit 5 M.  R-block: bit 4 N(R), bits 1-0 error.
constexpr std::size_t I_BLOCK_SEQUENCE_BIT = 6;
constexpr std::size_t I_BLOCK_MORE_DATA_BIT = 5;
constexpr std::size_t R_BLOCK_SEQUENCE_BIT = 4;
constexpr Byte R_BLOCK_ERROR_MASK = 0x03;

T1Tpdu::BlockType classify(Byte pcb)
{
    if ((pcb & 0x80) == 0x00)
        return T1Tpdu::IBlock;
    if ((pcb & 0xC0) == 0x80)
        return T1Tpdu::RBlock;
    return T1Tpdu::SBlock;
}

} // namespace

// ---------------------------------------------------------------- Pcb

T1Tpdu::Pcb::Pcb(Byte value) : mLogger("kestrova.Smartcard.iso7816.T1Tpdu.Pcb"), mPcb(value)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::T1Tpdu::Pcb::Pcb");
}

T1Tpdu::Pcb::~Pcb() = default;

Byte T1Tpdu::Pcb::getValue() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::T1Tpdu::Pcb::getValue");
    mLogger.traceReturn(KS_HERE, "Byte", "this->mPcb.getBits()", mPcb.getBits());
    return mPcb.getBits();
}

T1Tpdu::BlockType T1Tpdu::Pcb::getBlockType() const
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::T1Tpdu::Pcb::getBlockType");
    const BlockType type = classify(mPcb.getBits());
    const char* name = type == IBlock ? "IBlock" : type == RBlock ? "RBlock" : "SBlock";
    mLogger.traceReturn(KS_HERE, "BlockType", name, static_cast<int>(type));
    return type;
}

Poco::SharedPtr<T1Tpdu::Pcb> T1Tpdu::Pcb::Create(Byte value)
{
    switch (classify(value))
    {
    case IBlock:
        return new IBlockPcb(value);
    case RBlock:
        return new RBlockPcb(value);
    case SBlock:
        break;
    }
    return new SBlockPcb(value);
}

// ---------------------------------------------------------------- IBlockPcb

T1Tpdu::IBlockPcb::IBlockPcb() : IBlockPcb(Byte{0x00}) {}

T1Tpdu::IBlockPcb::IBlockPcb(Byte value)
    : Pcb(value), mOwnLogger("kestrova.Smartcard.iso7816.T1Tpdu.IBlockPcb")
{
    FunctionTracer tracer(mOwnLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::T1Tpdu::IBlockPcb::IBlockPcb");
}

T1Tpdu::IBlockPcb::IBlockPcb(const Pcb& pcb) : IBlockPcb(pcb.getValue()) {}

T1Tpdu::IBlockPcb::~IBlockPcb() = default;

void T1Tpdu::IBlockPcb::setSequenceNumber(bool value)
{
    FunctionTracer tracer(mOwnLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::T1Tpdu::IBlockPcb::setSequenceNumber");
    mPcb.setBit(I_BLOCK_SEQUENCE_BIT, value);
}

bool T1Tpdu::IBlockPcb::getSequenceNumber() const
{
    FunctionTracer tracer(mOwnLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::T1Tpdu::IBlockPcb::getSequenceNumber");
    return mPcb.isBitSet(I_BLOCK_SEQUENCE_BIT);
}

void T1Tpdu::IBlockPcb::setMoreDataBit(bool value)
{
    FunctionTracer tracer(mOwnLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::T1Tpdu::IBlockPcb::setMoreDataBit");
    mPcb.setBit(I_BLOCK_MORE_DATA_BIT, value);
}

bool T1Tpdu::IBlockPcb::getMoreDataBit() const
{
    FunctionTracer tracer(mOwnLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::T1Tpdu::IBlockPcb::getMoreDataBit");
    return mPcb.isBitSet(I_BLOCK_MORE_DATA_BIT);
}

// ---------------------------------------------------------------- RBlockPcb

T1Tpdu::RBlockPcb::RBlockPcb(bool sequenceNumber)
    : RBlockPcb(static_cast<Byte>(sequenceNumber ? 0x90 : 0x80))
{
}

T1Tpdu::RBlockPcb::RBlockPcb(Byte value)
    : Pcb(value), mOwnLogger("kestrova.Smartcard.iso7816.T1Tpdu.RBlockPcb")
{
    FunctionTracer tracer(mOwnLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::T1Tpdu::RBlockPcb::RBlockPcb");
}

T1Tpdu::RBlockPcb::RBlockPcb(const Pcb& pcb) : RBlockPcb(pcb.getValue()) {}

T1Tpdu::RBlockPcb::~RBlockPcb() = default;

int T1Tpdu::RBlockPcb::getError() const
{
    FunctionTracer tracer(mOwnLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::T1Tpdu::RBlockPcb::getError");
    return mPcb.getMaskedBits(R_BLOCK_ERROR_MASK);
}

void T1Tpdu::RBlockPcb::setSequenceNumber(bool value)
{
    FunctionTracer tracer(mOwnLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::T1Tpdu::RBlockPcb::setSequenceNumber");
    mPcb.setBit(R_BLOCK_SEQUENCE_BIT, value);
}

bool T1Tpdu::RBlockPcb::getSequenceNumber() const
{
    FunctionTracer tracer(mOwnLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::T1Tpdu::RBlockPcb::getSequenceNumber");
    return mPcb.isBitSet(R_BLOCK_SEQUENCE_BIT);
}

// ---------------------------------------------------------------- SBlockPcb

T1Tpdu::SBlockPcb::SBlockPcb(Byte value)
    : Pcb(value), mOwnLogger("kestrova.Smartcard.iso7816.T1Tpdu.SBlockPcb")
{
    FunctionTracer tracer(mOwnLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::T1Tpdu::SBlockPcb::SBlockPcb");
}

T1Tpdu::SBlockPcb::SBlockPcb(const Pcb& pcb) : SBlockPcb(pcb.getValue()) {}

T1Tpdu::SBlockPcb::~SBlockPcb() = default;

Byte T1Tpdu::SBlockPcb::getCommand() const
{
    FunctionTracer tracer(mOwnLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::T1Tpdu::SBlockPcb::getCommand");
    switch (classify(mPcb.getBits()))
    {
    case IBlock:
        throwLogged<InvalidDataException>(mOwnLogger, KS_HERE, "trying to interpret IBlock as SBlock");
    case RBlock:
        throwLogged<InvalidDataException>(mOwnLogger, KS_HERE, "trying to interpret RBlock as SBlock");
    case SBlock:
        break;
    }
    return mPcb.getBits();
}

const T1Tpdu::SBlockPcb& T1Tpdu::SBlockPcb::RequestInfoSizeChangePcb()
{
    static const SBlockPcb pcb(Byte{0xC1});
    return pcb;
}

const T1Tpdu::SBlockPcb& T1Tpdu::SBlockPcb::ResponseInfoSizeChangePcb()
{
    static const SBlockPcb pcb(Byte{0xE1});
    return pcb;
}

const T1Tpdu::SBlockPcb& T1Tpdu::SBlockPcb::ResponseWaitingTimeExtensionPcb()
{
    static const SBlockPcb pcb(Byte{0xE3});
    return pcb;
}

// ---------------------------------------------------------------- T1Tpdu

T1Tpdu::T1Tpdu(BitField<Byte> nad, Pcb pcb) : mLogger("kestrova.Smartcard.iso7816.T1Tpdu")
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::T1Tpdu::T1Tpdu");
    build(nad, pcb, ByteString());
}

T1Tpdu::T1Tpdu(BitField<Byte> nad, Pcb pcb, Byte info)
    : mLogger("kestrova.Smartcard.iso7816.T1Tpdu")
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::T1Tpdu::T1Tpdu");
    build(nad, pcb, ByteString(1, info));
}

T1Tpdu::T1Tpdu(BitField<Byte> nad, Pcb pcb, const ByteString& info)
    : mLogger("kestrova.Smartcard.iso7816.T1Tpdu")
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::T1Tpdu::T1Tpdu");
    if (info.size() > MAX_LEN_INFO)
        throw LengthException("info size is too large: " + std::to_string(info.size())
                              + ". Maximum allowed is " + std::to_string(MAX_LEN_INFO));
    build(nad, pcb, info);
}

T1Tpdu::T1Tpdu(const Byte* bytes, std::size_t size) : mLogger("kestrova.Smartcard.iso7816.T1Tpdu")
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::T1Tpdu::T1Tpdu");
    if (bytes == nullptr && size != 0)
        throwLogged<NullPointerException>(mLogger, KS_HERE, "block data is null");
    const std::size_t available = std::min(size, MAX_RECEIVED_SIZE);
    // Without its LEN byte a block is at least the four bytes of an empty one.
    const std::size_t length = size > LEN_OFFSET ? parseT1TpduLength(bytes) : FRAME_SIZE;
    if (length > available)
        throwLogged<InvalidParameterException>(
            mLogger, KS_HERE,
            "buffer size (" + std::to_string(available) + ") to small for calculated length ("
                + std::to_string(length) + ")");
    mImage.assign(bytes, length);
}

T1Tpdu::T1Tpdu(const T1Tpdu& other)
    : Serializable(other), mLogger(other.mLogger.name()), mImage(other.mImage)
{
}

T1Tpdu& T1Tpdu::operator=(const T1Tpdu& other)
{
    mImage = other.mImage;
    return *this;
}

T1Tpdu::~T1Tpdu()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, mLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::T1Tpdu::~T1Tpdu");
}

void T1Tpdu::build(const BitField<Byte>& nad, const Pcb& pcb, const ByteString& info)
{
    mImage.assign(info.size() + FRAME_SIZE, 0);
    mImage[NAD_OFFSET] = nad.getBits();
    mImage[PCB_OFFSET] = pcb.getValue();
    mImage[LEN_OFFSET] = static_cast<Byte>(info.size());
    std::copy(info.begin(), info.end(), mImage.begin() + INFO_OFFSET);
    calculateCrc();
}

std::size_t T1Tpdu::parseT1TpduLength(const Byte* bytes)
{
    static const Logger logger("kestrova.Smartcard.iso7816.T1Tpdu");
    FunctionTracer tracer(logger, KS_HERE,
                          "kestrova::Smartcard::iso7816::T1Tpdu::parseT1TpduLength");
    const std::size_t calculatedLength = std::size_t{bytes[LEN_OFFSET]} + FRAME_SIZE;
    logger.traceReturn(KS_HERE, "std::size_t", "calculatedLength", calculatedLength);
    return calculatedLength;
}

T1Tpdu T1Tpdu::createInfoSizeChangeRequest(BitField<Byte> nad, Byte size)
{
    return T1Tpdu(nad, SBlockPcb::RequestInfoSizeChangePcb(), size);
}

T1Tpdu T1Tpdu::createInfoSizeChangeResponse(BitField<Byte> nad, Byte size)
{
    return T1Tpdu(nad, SBlockPcb::ResponseInfoSizeChangePcb(), size);
}

bool T1Tpdu::operator==(const T1Tpdu& other) const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::T1Tpdu::operator ==");
    return mImage == other.mImage;
}

T1Tpdu::Pcb T1Tpdu::getPcb() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::T1Tpdu::getPcb");
    return Pcb(mImage[PCB_OFFSET]);
}

T1Tpdu::BlockType T1Tpdu::getBlockType() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::T1Tpdu::getBlockType");
    return classify(mImage[PCB_OFFSET]);
}

void T1Tpdu::setPcb(const Pcb& pcb)
{
    setPcb(pcb.getValue());
}

void T1Tpdu::setPcb(Byte pcb)
{
    mImage[PCB_OFFSET] = pcb;
    calculateCrc();
}

Byte T1Tpdu::getInfoSize() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::T1Tpdu::getInfoSize");
    const Byte infoSize = mImage[LEN_OFFSET];
    mLogger.traceReturn(KS_HERE, "Byte", "infoSize", infoSize);
    return infoSize;
}

ByteString T1Tpdu::getInfo() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::T1Tpdu::getInfo");
    return mImage.substr(INFO_OFFSET, mImage[LEN_OFFSET]);
}

bool T1Tpdu::isCrcValid() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::T1Tpdu::isCrcValid");
    Byte check = 0;
    for (const Byte b : mImage)
        check ^= b;
    return check == 0;
}

void T1Tpdu::calculateCrc()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::T1Tpdu::calculateCrc");
    Byte check = 0;
    for (std::size_t i = 0; i + 1 < mImage.size(); ++i)
        check ^= mImage[i];
    mImage.back() = check;
}

std::size_t T1Tpdu::serializeTo(Byte* buffer, std::size_t size) const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::T1Tpdu::serializeTo");
    if (size < mImage.size())
        throwLogged<LengthException>(mLogger, KS_HERE, "buffer too small");
    if (buffer == nullptr)
        throwLogged<NullPointerException>(mLogger, KS_HERE, "buffer is null");
    std::memcpy(buffer, mImage.data(), mImage.size());
    return mImage.size();
}

std::size_t T1Tpdu::serializeTo(ByteString& out) const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::iso7816::T1Tpdu::serializeTo");
    out = mImage;
    return out.size();
}

std::size_t T1Tpdu::serializedSize() const
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::T1Tpdu::serializedSize");
    return mImage.size();
}

// ---------------------------------------------------------------- Command / Response

CommandT1Tpdu::CommandT1Tpdu(BitField<Byte> nad, Pcb pcb) : T1Tpdu(nad, pcb) {}

CommandT1Tpdu::CommandT1Tpdu(BitField<Byte> nad, Pcb pcb, const ByteString& info)
    : T1Tpdu(nad, pcb, info)
{
}

CommandT1Tpdu::CommandT1Tpdu(const T1Tpdu& other) : T1Tpdu(other) {}

CommandT1Tpdu::~CommandT1Tpdu()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, mLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::CommandT1Tpdu::~CommandT1Tpdu");
}

ResponseT1Tpdu::ResponseT1Tpdu(const Byte* bytes, std::size_t size) : T1Tpdu(bytes, size)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::ResponseT1Tpdu::ResponseT1Tpdu");
}

ResponseT1Tpdu::~ResponseT1Tpdu()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, mLogger, KS_HERE,
                          "kestrova::Smartcard::iso7816::ResponseT1Tpdu::~ResponseT1Tpdu");
}

} // namespace kestrova::Smartcard::iso7816
