#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace cardsim {

/// The card's side of the T=1 block protocol: takes one block from the
/// terminal and gives the block the card answers with. It checks the
/// terminal's send sequence numbers, answers the information-field request,
/// acknowledges chained command blocks, chains its own answers in pieces of
/// the terminal's information-field size, and plays scripted faults.
/// Not thread-safe: its owner serialises the calls. Never throws for bad
/// input; a block it cannot take is answered with an error R-block.
class T1Card
{
public:
    using Bytes = std::vector<std::uint8_t>;
    /// Turns one complete command APDU into the response APDU.
    using ApduHandler = std::function<Bytes(const Bytes& command)>;

    /// The information-field size the terminal can receive until it says
    /// otherwise with an IFS request.
    static constexpr std::uint8_t DEFAULT_IFSD = 32;
    /// Largest command the card assembles from a chain (an extended APDU
    /// with 65,535 data bytes and a three-byte Le has 65,545 bytes).
    static constexpr std::size_t MAX_COMMAND_SIZE = 65545;

    /// One scripted misbehaviour. Every block the card receives takes the
    /// oldest queued fault, if there is one, and the fault shapes the answer
    /// to that block.
    struct Fault
    {
        enum Kind
        {
            /// Answer with an R-block carrying this error code (0 to 3) and
            /// the expected N(R); the block is not taken.
            ERROR_BLOCK,
            /// Take the block, but first ask for more time: an S-block 0xC3
            /// with the NAD nad and bytes as its INF (the multiplier, or no
            /// INF at all). The real answer follows the terminal's
            /// waiting-time response, which must repeat NAD and INF.
            WAITING_TIME_REQUEST,
            /// Take the block and answer normally, with the check byte spoiled.
            WRONG_CHECK_BYTE,
            /// Answer with an S-block of this control byte and no INF; the
            /// block is not taken.
            UNEXPECTED_S_BLOCK,
            /// Answer with an IFS response (0xE1) carrying this size instead
            /// of the one asked for; the block is not taken.
            WRONG_IFS_ANSWER,
            /// Give no answer at all; the block is not taken.
            SILENCE,
            /// Answer with exactly these bytes; the block is not taken.
            RAW,
            /// Answer normally: lets a script reach a later block.
            NONE,
        };
        Kind kind;
        std::uint8_t value = 0;
        Bytes bytes = {};
        std::uint8_t nad = 0;

        static Fault errorBlock(std::uint8_t code) { return {ERROR_BLOCK, code}; }
        static Fault waitingTimeRequest(std::uint8_t multiplier, std::uint8_t nad = 0)
        {
            return {WAITING_TIME_REQUEST, 0, {multiplier}, nad};
        }
        static Fault waitingTimeRequestWithoutInfo() { return {WAITING_TIME_REQUEST}; }
        static Fault wrongCheckByte() { return {WRONG_CHECK_BYTE}; }
        static Fault unexpectedSBlock(std::uint8_t pcb) { return {UNEXPECTED_S_BLOCK, pcb}; }
        static Fault wrongIfsAnswer(std::uint8_t size) { return {WRONG_IFS_ANSWER, size}; }
        static Fault silence() { return {SILENCE}; }
        static Fault raw(Bytes block) { return {RAW, 0, std::move(block)}; }
        static Fault none() { return {NONE}; }
    };

    /// Without a handler the card answers every command with 90 00.
    explicit T1Card(ApduHandler handler = {});

    /// Takes the block at the start of the bytes (NAD, PCB, LEN, INF, EDC;
    /// bytes after LEN + 4 are ignored, as in a zero-padded payload) and
    /// returns the card's answer block. Empty when the card stays silent.
    Bytes exchange(const std::uint8_t* data, std::size_t size);
    Bytes exchange(const Bytes& block) { return exchange(block.data(), block.size()); }

    /// The protocol state after an answer to reset: both sequence numbers 0,
    /// the default information-field size, no chain or pending answer in
    /// progress. Scripted faults and the records below are kept.
    void reset();

    void addFault(Fault fault) { mFaults.push_back(std::move(fault)); }
    std::size_t pendingFaults() const { return mFaults.size(); }
    void setApduHandler(ApduHandler handler);

    /// Every block received and every answer given, in order.
    const std::vector<Bytes>& received() const { return mReceived; }
    const std::vector<Bytes>& sent() const { return mSent; }
    /// Every command APDU assembled and handed to the handler.
    const std::vector<Bytes>& commands() const { return mCommands; }
    /// Blocks the card refused on its own account (wrong sequence number,
    /// bad check byte, malformed or unexpected block), not scripted faults.
    std::size_t protocolErrors() const { return mProtocolErrors; }
    std::uint8_t ifsd() const { return mIfsd; }

    /// The check byte of a block: the exclusive-or of all bytes given.
    static std::uint8_t checkByte(const std::uint8_t* data, std::size_t size);
    /// A block from its parts with its check byte.
    static Bytes block(std::uint8_t nad, std::uint8_t pcb, const Bytes& info = {});

private:
    Bytes answerTo(const std::uint8_t* data, std::size_t size);
    Bytes answerIBlock(std::uint8_t pcb, const Bytes& info);
    Bytes answerRBlock(std::uint8_t pcb);
    Bytes answerSBlock(std::uint8_t pcb, const Bytes& info);
    Bytes refuse(std::uint8_t errorCode);
    Bytes errorBlock(std::uint8_t errorCode) const;
    Bytes nextAnswerPiece();

    ApduHandler mHandler;
    std::deque<Fault> mFaults;

    // Protocol state.
    bool mExpectedTerminalNs = false;   // N(S) of the terminal's next I-block
    bool mCardNs = false;               // N(S) of the card's next I-block
    std::uint8_t mIfsd = DEFAULT_IFSD;
    Bytes mCommand;                     // command chain being assembled
    Bytes mResponse;                    // rest of a chained answer not yet sent
    bool mSendingChain = false;
    Bytes mLastAnswer;                  // repeated when the terminal asks again
    bool mAwaitingWtxResponse = false;
    std::uint8_t mWtxNad = 0;
    Bytes mWtxInfo;
    Bytes mPendingAnswer;               // held back by a waiting-time request

    std::vector<Bytes> mReceived;
    std::vector<Bytes> mSent;
    std::vector<Bytes> mCommands;
    std::size_t mProtocolErrors = 0;
};

} // namespace cardsim
