#pragma once

#include <Smartcard/MicroSDV1V2V4BaseEngine.h>
#include <Smartcard/Pps.h>
#include <Smartcard/T1Protocol.h>

#include <smartcard/MicroSDCommBlock.h>

#include <kestrova/Bytes.h>
#include <kestrova/Logger.h>
#include <kestrova/Smartcard/T1Tpdu.h>
#include <kestrova/Timeout.h>

#include <platform/Win32Types.h>

#include <Poco/SharedPtr.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrova::Smartcard {

/// Talks to a V1 card: T=1 blocks carried in 512-byte sectors of
/// ".sdxV1/.ksmstrxV1.sdx". The host writes a transmit sector at offset 0;
/// the card answers in a receive sector somewhere from offset 512 on, which
/// the host finds by scanning the file for a valid checksum and the number
/// of its last transmission. The engine is also the T=1 protocol over that
/// transport. A sector write or scan on a closed engine opens the engine
/// for that one sector and closes it again. Adds no lock: block exchanges
/// run under the T=1 protocol's lock, transceive and reset also under the
/// engine lock, which is always taken first.
class MicroSDV1Engine : public MicroSDV1V2V4BaseEngine, public iso7816::T1Protocol
{
public:
    static constexpr std::size_t SECTOR_SIZE = 512;
    static constexpr std::size_t PAYLOAD_SIZE = 256;
    /// Payload type of a receive sector whose card has no block ready yet.
    static constexpr int PAYLOAD_TYPE_NOT_READY = 0xFF;
    static constexpr int PAYLOAD_TYPE_T1_BLOCK = 0;
    /// The wait between two scans for an answer that is not ready yet.
    static constexpr DWORD POLL_INTERVAL_MS = 20;

    /// One sector, in both directions; multi-byte numbers big-endian:
    ///   0..255    payload: a T=1 block (NAD PCB LEN INF EDC), zero-padded,
    ///             or a first byte 0xFF (host: reset; card: not ready)
    ///   256..383  not used
    ///   384..447  card's answer to reset, zero-padded (receive only)
    ///   448..479  card's PPS message, zero-padded (receive only)
    ///   480..503  pattern, 23 characters and a zero byte
    ///   504..507  sequence number of the transmission
    ///   508..511  checksum: the plain sum of the bytes 0..507
    /// Built all zero (checksum 0, which is valid).
    class CommBlock : public MicroSDCommBlock<SECTOR_SIZE>
    {
    public:
        static constexpr std::size_t ATR_OFFSET = 384;
        static constexpr std::size_t ATR_SIZE = 64;
        static constexpr std::size_t PPS_OFFSET = 448;
        static constexpr std::size_t PPS_SIZE = 32;
        static constexpr std::size_t PATTERN_OFFSET = 480;
        static constexpr std::size_t PATTERN_SIZE = 24;
        static constexpr std::size_t SEQUENCE_NUMBER_OFFSET = 504;
        static constexpr std::size_t CRC_OFFSET = 508;

        CommBlock();
        CommBlock(const CommBlock& other) = default;
        CommBlock& operator=(const CommBlock& other) = default;
        ~CommBlock() override;

        /// LengthException "pattern size (n) invalid" unless 24 bytes.
        void setPattern(const ByteString& pattern);
        /// Writes the sum of the bytes 0..507 into 508..511.
        void calculateCrc();
        bool isCrcValid() const;

    protected:
        /// A copy of the 512 bytes, for the const readers of a block.
        void copySector(Byte (&sector)[SECTOR_SIZE]) const;
        static std::uint32_t sum(const Byte* sector);
        static std::uint32_t bigEndian32(const Byte* bytes);

    private:
        Logger mLogger;
    };

    /// What the host writes: payload, "W:" pattern, number and checksum.
    class TransmitCommBlock : public CommBlock
    {
    public:
        /// LengthException when the payload exceeds 256 bytes.
        TransmitCommBlock(const ByteString& payload, std::uint32_t sequenceNumber);
        ~TransmitCommBlock() override;

        /// LengthException "payload size (n) exceeds 256 bytes", block unchanged.
        void setPayload(const ByteString& payload);
        void setSequenceNumber(std::uint32_t sequenceNumber);

        /// "W:Kestrova_X_Dravo_2008" and a zero byte.
        static const ByteString& GetPattern();

    private:
        Logger mLogger;
    };

    /// What the card writes. Built as an empty receive sector ("R:" pattern,
    /// number 0, valid checksum); a scan reads sectors into it. The getters
    /// check neither pattern nor checksum: isCrcValid comes first. Parser
    /// failures (Atr, Pps, ResponseT1Tpdu) pass to the caller. A value.
    class ReceiveCommBlock : public CommBlock
    {
    public:
        ReceiveCommBlock();
        ReceiveCommBlock(const ReceiveCommBlock& other) = default;
        ReceiveCommBlock& operator=(const ReceiveCommBlock& other) = default;
        ~ReceiveCommBlock() override;

        /// PAYLOAD_TYPE_NOT_READY when byte 0 is 0xFF, else PAYLOAD_TYPE_T1_BLOCK.
        int getPayloadType() const;
        iso7816::ResponseT1Tpdu getT1Tpdu() const;
        iso7816::Atr getAtr() const;
        iso7816::Pps getPps() const;
        std::uint32_t getSequenceNumber() const;

        /// "R:Kestrova_X_Dravo_2008" and a zero byte.
        static const ByteString& GetPattern();

    private:
        Logger mLogger;
    };

    /// The one-byte payload 0xFF that asks the card to reset.
    static const ByteString& GetResetPayload();
    /// FF 11 18 F6: T=1 with PPS1 0x18, the only PPS a V1 card reports.
    static const iso7816::Pps& GetExpectedPps();

    /// basePath: the card drive's root, such as "E:\".
    explicit MicroSDV1Engine(const std::string& basePath);
    /// Closes an open engine; never throws.
    ~MicroSDV1Engine() override;

    /// Synchronises on the first valid receive sector and checks its PPS.
    /// SmartcardAbsentExcepion when no valid sector is found, a file
    /// transfer fails or the PPS is another; the parsers' exceptions and
    /// the failures of opening pass unchanged.
    void identifyCard() override;
    /// The T=1 reset: the card's answer to reset, then the size negotiation.
    /// Under the engine lock, so it waits for another thread's exchange.
    iso7816::Atr reset() override;
    /// A fresh synchronising scan; nothing is cached.
    iso7816::Atr getAtr() override;

protected:
    void prepareSdxFile() override;
    /// The V1 card is told nothing when the engine lets go of it.
    void prepareClose() override;
    iso7816::ResponseApdu transceiveImpl(const iso7816::CommandApdu& apdu) override;

    /// Scans every 20 ms while the card is not ready, until the deadline.
    iso7816::ResponseT1Tpdu receiveT1Tpdu(Poco::SharedPtr<Timeout> timeout) override;
    void transmitT1Tpdu(const iso7816::CommandT1Tpdu& block) override;
    iso7816::Atr transceiveT1Reset() override;

private:
    /// Sends one transmit sector with the next sequence number.
    void write(const ByteString& payload);
    /// One scan, opening the engine around it when it is closed.
    ReceiveCommBlock read(bool synchronise);
    /// IOException "no valid comm block received" when no sector matches.
    ReceiveCommBlock readFS(bool synchronise);

    Logger mLogger;
    std::uint32_t mSequenceNumber;
};

} // namespace kestrova::Smartcard
