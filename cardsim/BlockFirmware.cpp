// The firmware of the V2 and V4 cards: one 4096-byte block at offset 0 of
// the exchange file, replaced in place by the card's answer.

#include <cardsim/Firmware.h>

#include <algorithm>
#include <array>

namespace cardsim::detail {

namespace {

constexpr std::size_t BLOCK_SIZE = 4096;
constexpr std::uint8_t TYPE_TERMINAL = 2;
constexpr std::uint8_t TYPE_SMARTCARD = 3;
constexpr std::uint8_t TYPE_WTX = 4;
constexpr std::uint8_t TYPE_INVALID = 7;

struct Command
{
    bool terminal = false;
    Bytes apdu;
};

unsigned bigEndian16(const std::uint8_t* p)
{
    return (unsigned{p[0]} << 8) | p[1];
}

/// The byte layout of one generation.
class BlockFormat
{
public:
    virtual ~BlockFormat() = default;
    virtual const char* exchangeFile() const = 0;
    /// The command in a block the host wrote; none when it is no command.
    virtual std::optional<Command> parseCommand(const std::uint8_t* block) const = 0;
    /// The largest APDU a response block carries.
    virtual std::size_t maxAnswer() const = 0;
    /// A response block; lengthField is written as given.
    virtual Bytes response(std::uint8_t type, const Bytes& apdu, unsigned lengthField) const = 0;
    virtual Bytes waitBlock(bool zero) const = 0;
};

// V4 command block:
//   0..31   marker
//   32      command type, 0 terminal, 1 card
//   33      0
//   34..35  APDU length n, big-endian, at most 4060
//   36..    APDU
// V4 response block:
//   0       response type, 2 terminal, 3 card, 4 waiting-time extension
//   1       0
//   2..3    APDU length m, big-endian, at most 4092
//   4..     APDU
class V4Format : public BlockFormat
{
public:
    static constexpr std::array<std::uint8_t, 32> MARKER{
        0x10, 0x6a, 0xf8, 0x1a, 0xd6, 0xf8, 0xc8, 0x70, 0xac, 0x7e, 0x85,
        0xf0, 0xe9, 0x9e, 0xf3, 0x9d, 0x1e, 0x11, 0xa1, 0xba, 0x87, 0x4a,
        0xc6, 0xdb, 0x42, 0x81, 0x15, 0x8e, 0xfe, 0x6d, 0x3c, 0x81};

    const char* exchangeFile() const override { return ".sdxV4/.ksmstrxV4.sdx"; }

    std::optional<Command> parseCommand(const std::uint8_t* block) const override
    {
        if (!std::equal(MARKER.begin(), MARKER.end(), block) || block[32] > 1 || block[33] != 0)
            return std::nullopt;
        const unsigned n = bigEndian16(block + 34);
        if (n > BLOCK_SIZE - 36)
            return std::nullopt;
        return Command{block[32] == 0, Bytes(block + 36, block + 36 + n)};
    }

    std::size_t maxAnswer() const override { return BLOCK_SIZE - 4; }

    Bytes response(std::uint8_t type, const Bytes& apdu, unsigned lengthField) const override
    {
        Bytes block(BLOCK_SIZE, 0);
        block[0] = type;
        block[2] = static_cast<std::uint8_t>(lengthField >> 8);
        block[3] = static_cast<std::uint8_t>(lengthField);
        std::copy(apdu.begin(), apdu.end(), block.begin() + 4);
        return block;
    }

    Bytes waitBlock(bool) const override { return response(TYPE_WTX, {}, 0); }
};

// V2 command block:
//   0       0x16
//   1       command type, 0 terminal, 1 card
//   2..3    0
//   4..19   marker
//   20..21  APDU length n, big-endian, at most 4074
//   22..    APDU
// V2 response block (or all zero: wait):
//   0       0x06
//   1       response type, 2 terminal, 3 card, 4 waiting-time extension
//   2..3    0
//   4..5    APDU length m, big-endian, at most 4090
//   6..     APDU
class V2Format : public BlockFormat
{
public:
    static constexpr std::array<std::uint8_t, 16> MARKER{0x75, 0xa2, 0x30, 0xe7, 0x8d, 0xea,
                                                         0xab, 0x43, 0xca, 0xeb, 0xf7, 0x85,
                                                         0xc0, 0x7a, 0x8f, 0xd6};

    const char* exchangeFile() const override { return ".sdxV2/.ksmstrxV2.sdx"; }

    std::optional<Command> parseCommand(const std::uint8_t* block) const override
    {
        if (block[0] != 0x16 || block[1] > 1 || !std::equal(MARKER.begin(), MARKER.end(), block + 4))
            return std::nullopt;
        const unsigned n = bigEndian16(block + 20);
        if (n > BLOCK_SIZE - 22)
            return std::nullopt;
        return Command{block[1] == 0, Bytes(block + 22, block + 22 + n)};
    }

    std::size_t maxAnswer() const override { return BLOCK_SIZE - 6; }

    Bytes response(std::uint8_t type, const Bytes& apdu, unsigned lengthField) const override
    {
        Bytes block(BLOCK_SIZE, 0);
        block[0] = 0x06;
        block[1] = type;
        block[4] = static_cast<std::uint8_t>(lengthField >> 8);
        block[5] = static_cast<std::uint8_t>(lengthField);
        std::copy(apdu.begin(), apdu.end(), block.begin() + 6);
        return block;
    }

    Bytes waitBlock(bool zero) const override
    {
        return zero ? Bytes(BLOCK_SIZE, 0) : response(TYPE_WTX, {}, 0);
    }
};

class BlockFirmware : public Firmware
{
public:
    BlockFirmware(Context& context, std::unique_ptr<BlockFormat> format)
        : Firmware(context), mFormat(std::move(format))
    {
    }

    std::string exchangeFile() const override { return mFormat->exchangeFile(); }

    void afterWrite(std::uint64_t offset, const std::uint8_t* data, std::size_t length) override
    {
        Record& record = mContext.mRecord;
        if (offset != 0 || length != BLOCK_SIZE)
        {
            ++record.misaligned;
            return;
        }
        ++record.blockWrites;
        noteThread();
        if (std::all_of(data, data + length, [](std::uint8_t b) { return b == 0; }))
        {
            ++record.zeroBlockWrites;
            mPending = Pending{};
            return;
        }
        const std::optional<Command> command = mFormat->parseCommand(data);
        if (!command)
        {
            ++record.ignoredBlocks;
            mPending = Pending{};
            return;
        }
        take(*command);
    }

    void beforeRead(std::uint64_t offset, std::size_t length) override
    {
        if (offset != 0 || length != BLOCK_SIZE)
        {
            ++mContext.mRecord.misaligned;
            return;
        }
        ++mContext.mRecord.blockReads;
        noteThread();
        if (!mPending.open)
            return;
        if (!mPending.answerWritten)
        {
            if (mPending.remaining == 0)
            {
                mContext.writeFile(exchangeFile(), 0, mPending.answerBlock);
                mPending.answerWritten = true;
            }
            else if (mPending.remaining != Script::ENDLESS)
            {
                --mPending.remaining;
            }
        }
        // This read sees the answer: the exchange is over.
        if (mPending.answerWritten)
            mPending.open = false;
    }

private:
    struct Pending
    {
        bool open = false;
        bool answerWritten = false;
        std::thread::id thread;
        Bytes answerBlock;
        std::uint64_t remaining = 0;
    };

    void keep(const Exchange& exchange)
    {
        if (mContext.mKeepExchanges)
            mContext.mRecord.exchanges.push_back(exchange);
    }

    void noteThread()
    {
        if (mPending.open && mPending.thread != std::this_thread::get_id())
            ++mContext.mRecord.overlaps;
    }

    void take(const Command& command)
    {
        const std::optional<Script> script = mContext.takeScript(command.apdu);
        const Script::Reply reply = script ? script->reply : Script::Reply::ANSWER;
        Exchange exchange;
        exchange.command = command.apdu;
        exchange.terminal = command.terminal;
        exchange.reply = reply;
        exchange.waitBlocks = script ? script->waitBlocks : 0;

        if (reply == Script::Reply::NONE)
        {
            keep(exchange);
            mPending = Pending{};
            return;
        }
        if (reply == Script::Reply::PULL_CARD)
        {
            keep(exchange);
            mPending = Pending{};
            mContext.pull();
            return;
        }

        Bytes answerBlock;
        if (reply == Script::Reply::RAW_BLOCK)
        {
            answerBlock = script->rawBlock;
            answerBlock.resize(BLOCK_SIZE, 0);
        }
        else
        {
            Bytes answer = command.terminal ? mContext.terminal(command.apdu)
                                            : mContext.mChip->process(command.apdu);
            if (answer.size() > mFormat->maxAnswer())
                answer = Bytes{0x6F, 0x00};   // the firmware cannot carry it
            std::uint8_t type = command.terminal ? TYPE_TERMINAL : TYPE_SMARTCARD;
            unsigned lengthField = static_cast<unsigned>(answer.size());
            if (reply == Script::Reply::INVALID_TYPE)
                type = TYPE_INVALID;
            else if (reply == Script::Reply::TERMINAL_ANSWER)
                type = TYPE_TERMINAL;
            else if (reply == Script::Reply::CARD_ANSWER)
                type = TYPE_SMARTCARD;
            else if (reply == Script::Reply::OVERSIZED_LENGTH)
                lengthField = static_cast<unsigned>(mFormat->maxAnswer() + 1);
            exchange.answer = answer;
            answerBlock = mFormat->response(type, answer, lengthField);
        }
        keep(exchange);

        mPending = Pending{};
        mPending.open = true;
        mPending.thread = std::this_thread::get_id();
        mPending.answerBlock = std::move(answerBlock);
        mPending.remaining = exchange.waitBlocks;
        if (mPending.remaining == 0)
        {
            mContext.writeFile(exchangeFile(), 0, mPending.answerBlock);
            mPending.answerWritten = true;
        }
        else
        {
            mContext.writeFile(exchangeFile(), 0,
                               mFormat->waitBlock(script && script->zeroWaitBlocks));
        }
    }

    std::unique_ptr<BlockFormat> mFormat;
    Pending mPending;
};

} // namespace

std::unique_ptr<Firmware> makeBlockFirmware(Generation generation, Context& context)
{
    if (generation == Generation::V4)
        return std::make_unique<BlockFirmware>(context, std::make_unique<V4Format>());
    return std::make_unique<BlockFirmware>(context, std::make_unique<V2Format>());
}

} // namespace cardsim::detail
