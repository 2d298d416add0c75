#pragma once

// The simulated microSD card: its firmware answers the blocks that the host
// writes into the exchange file, synchronously, inside the file layer's
// write call, as a real card answers behind its file system.

#include <cardsim/Chip.h>
#include <cardsim/TemporaryDrive.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class MediumHook;
}

namespace cardsim {

enum class Generation { V1, V2, V4 };

/// How the card treats the next commands. A script serves the commands it
/// applies to (all when `applies` is empty) `times` times, then it is used
/// up and the card answers normally again.
struct Script
{
    enum class Reply
    {
        ANSWER,            // the chip's or the terminal function's answer
        NONE,              // a plain medium: the block stays as written
        INVALID_TYPE,      // a response block of an unknown type
        TERMINAL_ANSWER,   // the answer carried as the terminal function's
        CARD_ANSWER,       // the answer carried as the card's
        OVERSIZED_LENGTH,  // a length field one above the block's maximum
        PULL_CARD,         // the card is pulled once the command is written
        RAW_BLOCK,         // rawBlock in place of a response block; the chip
                           // does not see the command
    };
    static constexpr std::uint64_t ENDLESS = UINT64_MAX;

    Reply reply = Reply::ANSWER;
    /// Waiting-time extension blocks read before the reply (ENDLESS: never).
    std::uint64_t waitBlocks = 0;
    /// V2 only: wait with all-zero blocks instead of typed ones (06 04).
    bool zeroWaitBlocks = false;
    /// The block of a RAW_BLOCK reply, zero-padded to the block size.
    Bytes rawBlock;
    std::function<bool(const Bytes& apdu)> applies;
    std::uint64_t times = ENDLESS;

    static std::function<bool(const Bytes&)> cardCommands();
    static std::function<bool(const Bytes&)> instruction(std::uint8_t cla, std::uint8_t ins);
};

/// One command the card took from the exchange file.
struct Exchange
{
    Bytes command;
    bool terminal = false;       // command type terminal (class 0x20)
    Bytes answer;                // the APDU put into the response block
    std::uint64_t waitBlocks = 0;
    Script::Reply reply = Script::Reply::ANSWER;
};

/// What the card saw.
struct Record
{
    std::vector<Exchange> exchanges;
    std::uint64_t blockWrites = 0;     // whole blocks written at offset 0
    std::uint64_t blockReads = 0;      // whole blocks read at offset 0
    std::uint64_t zeroBlockWrites = 0; // all-zero blocks (file preparation)
    std::uint64_t ignoredBlocks = 0;   // blocks that carried no command
    std::uint64_t misaligned = 0;      // exchange file I/O not of one block at 0
    std::uint64_t overlaps = 0;        // I/O of a second thread inside an exchange
};

namespace detail {
struct Context;
}

/// A card of one generation on a temporary drive mapped to a letter. It
/// registers itself as the drive's medium hook while it lives. With
/// TemporaryDrive::NO_LETTER it maps and registers nothing: whoever serves
/// its directory to others (the FUSE mount program) calls mediumHook()
/// around each file operation, as the file layer calls a registered hook.
/// The chip is called under the card's lock. Thread-safe.
class Card
{
public:
    Card(Generation generation, char letter,
         std::shared_ptr<Chip> chip = std::make_shared<Iso7816Chip>());
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    /// The card's firmware as the file layer reaches it.
    std::shared_ptr<platform::MediumHook> mediumHook() const { return mHook; }

    Generation generation() const { return mGeneration; }
    /// The root as the product names it: "E:\".
    std::string basePath() const { return mDrive.basePath(); }
    TemporaryDrive& drive() { return mDrive; }
    /// The exchange file of the generation, '/'-separated below the root.
    std::string exchangeFile() const;
    bool exchangeFileExists() const;
    bool exchangeDirectoryExists() const;

    void setScript(Script script);
    void clearScript();

    Record record() const;
    void clearRecord();
    /// The command APDUs taken so far, in order.
    std::vector<Bytes> commands() const;
    std::size_t count(const Bytes& apdu) const;
    /// Whether each exchange is kept in the record (the default); counts
    /// are kept either way. Long runs switch it off to keep memory flat.
    void keepExchanges(bool keep);

    /// Takes the card out: its exchange directory vanishes and every file
    /// operation under the root fails as not ready until reinsert().
    void pull();
    void reinsert();
    bool isPulled() const;
    /// Whether the terminal function has powered the chip (REQUEST ICC
    /// without a later EJECT ICC).
    bool isPowered() const;

    static const Bytes GET_STATUS;
    static const Bytes REQUEST_ICC;
    static const Bytes EJECT_ICC;

private:
    Generation mGeneration;
    TemporaryDrive mDrive;
    std::shared_ptr<detail::Context> mContext;
    std::shared_ptr<platform::MediumHook> mHook;
};

} // namespace cardsim
