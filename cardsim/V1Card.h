#pragma once

// The simulated V1 card: T=1 blocks in 512-byte sectors of the exchange
// file. The host writes a transmit sector at offset 0; the card answers,
// inside that write, with a receive sector at 512 or a later sector.

#include <cardsim/Chip.h>
#include <cardsim/T1Card.h>
#include <cardsim/TemporaryDrive.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class MediumHook;
}

namespace cardsim {

/// How the V1 card writes its receive sectors. It stays in force, for every
/// sector the card writes, until the test sets another one.
struct V1Script
{
    static constexpr std::uint64_t ENDLESS = UINT64_MAX;

    /// The sector of the answer: 1 is offset 512, 2 is 1024, ...
    std::size_t answerSector = 1;
    /// The sectors from 512 up to the answer sector are spoiled (0xFF, no
    /// valid checksum) unless kept as they are, older answers included.
    bool keepEarlierSectors = false;
    /// Length of a partial sector the card leaves after the answer sector.
    std::size_t partialSectorBytes = 0;
    /// FF 11 18 F6, the PPS of every V1 card.
    static Bytes defaultPps();
    /// The PPS message at 448.
    Bytes pps = defaultPps();
    /// The stored checksum is one above the sum.
    bool badChecksum = false;
    /// The sector carries the number one below the transmission it answers.
    bool staleSequenceNumber = false;
    /// Reads of the answer sector that see "not ready" (payload 0xFF)
    /// before each answer; ENDLESS: the answer never comes.
    std::uint64_t notReadyReads = 0;
};

/// What the V1 card saw.
struct V1Record
{
    /// The numbers of the transmit sectors taken, in order.
    std::vector<std::uint32_t> sequenceNumbers;
    std::uint64_t resets = 0;            // reset payloads (first byte 0xFF) taken
    std::uint64_t preparations = 0;      // all-zero sectors written at 0
    std::uint64_t ignoredSectors = 0;    // other sectors at 0 that were no transmit sector
    std::uint64_t answerReads = 0;       // reads of the answer sector
    std::uint64_t notReadyReads = 0;     // of those, the ones that found "not ready"
    std::uint64_t misaligned = 0;        // exchange-file I/O not of whole sectors
};

/// A V1 card on a temporary drive mapped to a letter; registered as the
/// drive's medium hook while it lives (with TemporaryDrive::NO_LETTER it
/// maps and registers nothing, and mediumHook() is called by whoever
/// serves its directory, as for a cardsim::Card). It keeps its own sequence number
/// (the number of the last transmit sector it took, at first the starting
/// number), so an engine that creates and deletes the exchange file around
/// every sector finds the card's current receive sector in each new file.
/// A transmit payload 0xFF resets the chip and the T=1 machine; a silent
/// T=1 machine shows as "not ready". Thread-safe: one lock for all of it.
///
/// Receive sector as the card writes it (numbers big-endian):
///   0..255    the T=1 answer block, zero-padded, or 0xFF: not ready
///   384..447  the chip's answer to reset
///   448..479  the PPS (FF 11 18 F6 unless scripted)
///   480..503  "R:Kestrova_X_Dravo_2008" and a zero byte
///   504..507  the number of the transmission answered
///   508..511  the sum of the bytes 0..507
class V1Card
{
public:
    static constexpr std::uint32_t DEFAULT_SEQUENCE_NUMBER = 7;
    static constexpr std::size_t SECTOR = 512;

    explicit V1Card(char letter, std::shared_ptr<Chip> chip = std::make_shared<Iso7816Chip>(),
                    std::uint32_t sequenceNumber = DEFAULT_SEQUENCE_NUMBER);
    ~V1Card();
    V1Card(const V1Card&) = delete;
    V1Card& operator=(const V1Card&) = delete;

    /// The card's firmware as the file layer reaches it.
    std::shared_ptr<platform::MediumHook> mediumHook() const { return mHook; }

    /// The root as the product names it: "E:\".
    std::string basePath() const { return mDrive.basePath(); }
    TemporaryDrive& drive() { return mDrive; }
    /// ".sdxV1/.ksmstrxV1.sdx", '/'-separated below the root.
    static std::string exchangeFile();
    bool exchangeFileExists() const;
    bool exchangeDirectoryExists() const;

    void setScript(V1Script script);
    void clearScript();
    /// Queues a fault of the card's T=1 machine (waiting-time request,
    /// error block, silence, ...).
    void addT1Fault(T1Card::Fault fault);

    /// The number the card answers with next time it publishes.
    std::uint32_t sequenceNumber() const;
    V1Record record() const;
    void clearRecord();
    /// The command APDUs the chip got, in order.
    std::vector<Bytes> commands() const;
    /// T=1 blocks taken from transmit sectors and the answers given.
    std::vector<Bytes> blocksReceived() const;
    std::vector<Bytes> blocksSent() const;
    /// The chip's answer to reset as the receive sectors carry it.
    Bytes atr() const;

    struct State;

private:
    TemporaryDrive mDrive;
    std::shared_ptr<State> mState;
    std::shared_ptr<platform::MediumHook> mHook;
};

} // namespace cardsim
