#include <Smartcard/MicroSDV1Engine.h>

#include <Smartcard/SmartcardException.h>

#include <kestrova/AutoClose.h>
#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/HexBinary.h>
#include <kestrova/ThrowLogged.h>

#include <platform/Win32Time.h>

#include <cstring>

namespace kestrova::Smartcard {

using iso7816::Atr;
using iso7816::CommandApdu;
using iso7816::CommandT1Tpdu;
using iso7816::Pps;
using iso7816::ResponseApdu;
using iso7816::ResponseT1Tpdu;

namespace {

const char* const LOGGER_NAME = "kestrova.Smartcard.Reader.MicroSD.V1";

// A freshly prepared exchange file: the transmit sector and one receive sector.
constexpr std::size_t PREPARED_FILE_SIZE = 2 * MicroSDV1Engine::SECTOR_SIZE;

constexpr std::uint32_t INITIAL_SEQUENCE_NUMBER = 7;

ByteString makePattern(const char* characters)
{
    ByteString bytes(reinterpret_cast<const Byte*>(characters), std::strlen(characters));
    bytes.push_back(0x00);
    return bytes;
}

} // namespace

// ---- common sector ----

MicroSDV1Engine::CommBlock::CommBlock() : mLogger(LOGGER_NAME)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1Engine::CommBlock::CommBlock");
}

MicroSDV1Engine::CommBlock::~CommBlock()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV1Engine::CommBlock::~CommBlock");
}

void MicroSDV1Engine::CommBlock::setPattern(const ByteString& pattern)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1Engine::CommBlock::setPattern");
    if (pattern.size() != PATTERN_SIZE)
        throwLogged<LengthException>(mLogger, KS_HERE,
                                     "pattern size (" + std::to_string(pattern.size()) + ") invalid");
    set(pattern, PATTERN_OFFSET);
}

void MicroSDV1Engine::CommBlock::calculateCrc()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV1Engine::CommBlock::calculateCrc");
    const std::uint32_t crc = sum(data(0));
    const ByteString stored{static_cast<Byte>(crc >> 24), static_cast<Byte>(crc >> 16),
                            static_cast<Byte>(crc >> 8), static_cast<Byte>(crc)};
    set(stored, CRC_OFFSET);
}

bool MicroSDV1Engine::CommBlock::isCrcValid() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1Engine::CommBlock::isCrcValid");
    Byte sector[SECTOR_SIZE];
    copySector(sector);
    const bool valid = bigEndian32(sector + CRC_OFFSET) == sum(sector);
    mLogger.traceReturn(KS_HERE, "bool", "valid", valid);
    return valid;
}

void MicroSDV1Engine::CommBlock::copySector(Byte (&sector)[SECTOR_SIZE]) const
{
    serializeTo(sector, SECTOR_SIZE);
}

std::uint32_t MicroSDV1Engine::CommBlock::sum(const Byte* sector)
{
    // A plain additive sum: 508 bytes of 0xFF stay far below 2^32.
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < CRC_OFFSET; ++i)
        total += sector[i];
    return total;
}

std::uint32_t MicroSDV1Engine::CommBlock::bigEndian32(const Byte* bytes)
{
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16)
           | (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// ---- transmit sector ----

MicroSDV1Engine::TransmitCommBlock::TransmitCommBlock(const ByteString& payload,
                                                      std::uint32_t sequenceNumber)
    : mLogger(LOGGER_NAME)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV1Engine::TransmitCommBlock::TransmitCommBlock");
    setPayload(payload);
    setPattern(GetPattern());
    setSequenceNumber(sequenceNumber);
    calculateCrc();
}

MicroSDV1Engine::TransmitCommBlock::~TransmitCommBlock()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV1Engine::TransmitCommBlock::~TransmitCommBlock");
}

void MicroSDV1Engine::TransmitCommBlock::setPayload(const ByteString& payload)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV1Engine::TransmitCommBlock::setPayload");
    if (payload.size() > PAYLOAD_SIZE)
        throwLogged<LengthException>(mLogger, KS_HERE,
                                     "payload size (" + std::to_string(payload.size()) + ") exceeds "
                                         + std::to_string(PAYLOAD_SIZE) + " bytes");
    set(payload, 0);
}

void MicroSDV1Engine::TransmitCommBlock::setSequenceNumber(std::uint32_t sequenceNumber)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV1Engine::TransmitCommBlock::setSequenceNumber");
    const ByteString stored{static_cast<Byte>(sequenceNumber >> 24),
                            static_cast<Byte>(sequenceNumber >> 16),
                            static_cast<Byte>(sequenceNumber >> 8), static_cast<Byte>(sequenceNumber)};
    set(stored, SEQUENCE_NUMBER_OFFSET);
}

const ByteString& MicroSDV1Engine::TransmitCommBlock::GetPattern()
{
    static const ByteString transmitPattern = makePattern("W:Kestrova_X_Dravo_2008");
    return transmitPattern;
}

// ---- receive sector ----

MicroSDV1Engine::ReceiveCommBlock::ReceiveCommBlock() : mLogger(LOGGER_NAME)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV1Engine::ReceiveCommBlock::ReceiveCommBlock");
    setPattern(GetPattern());
    calculateCrc();
}

MicroSDV1Engine::ReceiveCommBlock::~ReceiveCommBlock()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV1Engine::ReceiveCommBlock::~ReceiveCommBlock");
}

int MicroSDV1Engine::ReceiveCommBlock::getPayloadType() const
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV1Engine::ReceiveCommBlock::getPayloadType");
    Byte sector[SECTOR_SIZE];
    copySector(sector);
    const int type = sector[0] == 0xFF ? PAYLOAD_TYPE_NOT_READY : PAYLOAD_TYPE_T1_BLOCK;
    mLogger.traceReturn(KS_HERE, "int", "type", type);
    return type;
}

ResponseT1Tpdu MicroSDV1Engine::ReceiveCommBlock::getT1Tpdu() const
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV1Engine::ReceiveCommBlock::getT1Tpdu");
    Byte sector[SECTOR_SIZE];
    copySector(sector);
    // The parser takes LEN + 4 bytes and refuses a block that would run
    // past the 256 payload bytes.
    return ResponseT1Tpdu(sector, PAYLOAD_SIZE);
}

Atr MicroSDV1Engine::ReceiveCommBlock::getAtr() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1Engine::ReceiveCommBlock::getAtr");
    Byte sector[SECTOR_SIZE];
    copySector(sector);
    Byte field[ATR_SIZE];
    std::memcpy(field, sector + ATR_OFFSET, ATR_SIZE);
    return Atr::Create(field);
}

Pps MicroSDV1Engine::ReceiveCommBlock::getPps() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1Engine::ReceiveCommBlock::getPps");
    Byte sector[SECTOR_SIZE];
    copySector(sector);
    return Pps(sector + PPS_OFFSET, PPS_SIZE);
}

std::uint32_t MicroSDV1Engine::ReceiveCommBlock::getSequenceNumber() const
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV1Engine::ReceiveCommBlock::getSequenceNumber");
    Byte sector[SECTOR_SIZE];
    copySector(sector);
    const std::uint32_t sequenceNumber = bigEndian32(sector + SEQUENCE_NUMBER_OFFSET);
    mLogger.traceReturn(KS_HERE, "uint32_t", "sequenceNumber", sequenceNumber);
    return sequenceNumber;
}

const ByteString& MicroSDV1Engine::ReceiveCommBlock::GetPattern()
{
    static const ByteString receivePattern = makePattern("R:Kestrova_X_Dravo_2008");
    return receivePattern;
}

// ---- engine ----

const ByteString& MicroSDV1Engine::GetResetPayload()
{
    static const ByteString resetPayload{0xFF};
    return resetPayload;
}

const Pps& MicroSDV1Engine::GetExpectedPps()
{
    static const Pps expectedPps{Pps::Pps1(0x18)};
    return expectedPps;
}

MicroSDV1Engine::MicroSDV1Engine(const std::string& basePath)
    : MicroSDV1V2V4BaseEngine(basePath, "./.sdxV1/.ksmstrxV1.sdx", "./.ksmstrxV1.fswl"),
      T1Protocol(),
      mLogger(LOGGER_NAME),
      mSequenceNumber(INITIAL_SEQUENCE_NUMBER)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1Engine::MicroSDV1Engine");
}

MicroSDV1Engine::~MicroSDV1Engine()
{
    closeOnDestruction();
}

void MicroSDV1Engine::identifyCard()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1Engine::identifyCard");
    try
    {
        const ReceiveCommBlock block = read(true);
        const Atr atr = block.getAtr();
        if (mLogger.is(PRIO_DEBUG))
            mLogger.log(KS_HERE, "atr = " + encodeHexBinary(atr.serialize()), PRIO_DEBUG);
        const ByteString pps = block.getPps().serialize();
        if (pps != GetExpectedPps().serialize())
            throwLogged<SmartcardAbsentExcepion>(
                mLogger, KS_HERE,
                "identifying card failed. unexpected pps: '" + encodeHexBinary(pps) + "')");
    }
    catch (const IOException& e)
    {
        throwLogged<SmartcardAbsentExcepion>(mLogger, KS_HERE,
                                             std::string("identifing card failed ('") + e.what() + "')");
    }
}

Atr MicroSDV1Engine::reset()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1Engine::reset");
    // The engine lock first, the T=1 protocol's inside it, in the order of
    // transceive: on a closed engine the sectors of the size negotiation
    // close the engine again, which takes the engine lock, while the
    // protocol's lock is held.
    std::lock_guard<EngineLock> lock(mEngineLock);
    return t1Reset();
}

Atr MicroSDV1Engine::getAtr()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1Engine::getAtr");
    return read(true).getAtr();
}

void MicroSDV1Engine::prepareSdxFile()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1Engine::prepareSdxFile");
    if (mSdxFile->size() >= PREPARED_FILE_SIZE)
        return;
    mLogger.log(KS_HERE, "initializing sdx file", PRIO_DEBUG);
    CommBlock transmitSector;
    ReceiveCommBlock receiveSector;
    mSdxFile->seek(0);
    mSdxFile->write(transmitSector.data(0), SECTOR_SIZE);
    // Continues where the transmit sector ended, at 512.
    mSdxFile->write(receiveSector.data(0), SECTOR_SIZE);
}

void MicroSDV1Engine::prepareClose()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1Engine::prepareClose");
}

ResponseApdu MicroSDV1Engine::transceiveImpl(const CommandApdu& apdu)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1Engine::transceiveImpl");
    return t1Transceive(apdu);
}

ResponseT1Tpdu MicroSDV1Engine::receiveT1Tpdu(Poco::SharedPtr<Timeout> timeout)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1Engine::receiveT1Tpdu");
    for (;;)
    {
        timeout->checkExpired();
        const ReceiveCommBlock block = read(false);
        if (block.getPayloadType() == PAYLOAD_TYPE_NOT_READY)
        {
            // The card has taken our sector but has no block ready yet.
            Sleep(POLL_INTERVAL_MS);
            continue;
        }
        const ResponseT1Tpdu response = block.getT1Tpdu();
        if (mLogger.is(PRIO_DEBUG))
        {
            const ByteString bytes = response.serialize();
            mLogger.dump(KS_HERE, "response T=1 tpdu payload", bytes.data(), bytes.size(), PRIO_DEBUG);
        }
        return response;
    }
}

void MicroSDV1Engine::transmitT1Tpdu(const CommandT1Tpdu& block)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1Engine::transmitT1Tpdu");
    const ByteString payload = block.serialize();
    if (mLogger.is(PRIO_DEBUG))
        mLogger.dump(KS_HERE, "command T=1 tpdu payload", payload.data(), payload.size(), PRIO_DEBUG);
    write(payload);
}

Atr MicroSDV1Engine::transceiveT1Reset()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1Engine::transceiveT1Reset");
    const ByteString& payload = GetResetPayload();
    if (mLogger.is(PRIO_DEBUG))
        mLogger.dump(KS_HERE, "reset payload", payload.data(), payload.size(), PRIO_DEBUG);
    write(payload);
    // Synchronising: the engine takes over the number of the card's answer.
    return getAtr();
}

void MicroSDV1Engine::write(const ByteString& payload)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1Engine::write");
    AutoClose<MicroSDV1Engine*> closeGuard(this);
    if (isClosed())
        open();
    else
        closeGuard.deactivate();

    ++mSequenceNumber;   // unsigned: wraps from 0xFFFFFFFF to 0
    mSdxFile->seek(0);
    TransmitCommBlock block(payload, mSequenceNumber);
    if (mLogger.is(PRIO_DEBUG))
        mLogger.dump(KS_HERE, "transmit comm block", block.data(0), SECTOR_SIZE, PRIO_DEBUG);
    mSdxFile->write(block.data(0), SECTOR_SIZE);
}

MicroSDV1Engine::ReceiveCommBlock MicroSDV1Engine::read(bool synchronise)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1Engine::read");
    AutoClose<MicroSDV1Engine*> closeGuard(this);
    if (isClosed())
        open();
    else
        closeGuard.deactivate();
    return readFS(synchronise);
}

MicroSDV1Engine::ReceiveCommBlock MicroSDV1Engine::readFS(bool synchronise)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1Engine::readFS");
    ReceiveCommBlock block;
    // Sector 0 is ours. The card answers in any later sector; only whole
    // sectors inside the file are read, so a partial last sector (the card
    // still extending the file) is skipped rather than failing the scan.
    // The size is asked afresh each step because the card may grow the file.
    for (std::size_t offset = SECTOR_SIZE; offset + SECTOR_SIZE <= mSdxFile->size();
         offset += SECTOR_SIZE)
    {
        mSdxFile->seek(offset);
        mSdxFile->read(block.data(0), SECTOR_SIZE);
        if (!block.isCrcValid())
            continue;
        if (synchronise)
            mSequenceNumber = block.getSequenceNumber();
        else if (block.getSequenceNumber() != mSequenceNumber)
            continue;   // an answer to an earlier transmission
        if (mLogger.is(PRIO_DEBUG))
            mLogger.dump(KS_HERE, "receive comm block", block.data(0), SECTOR_SIZE, PRIO_DEBUG);
        return block;
    }
    throwLogged<IOException>(mLogger, KS_HERE, "no valid comm block received");
}

} // namespace kestrova::Smartcard
