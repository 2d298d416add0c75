#include <cardsim/T1Card.h>

#include <algorithm>

namespace cardsim {

namespace {

// Control bytes and fields of the three block types.
constexpr std::uint8_t I_BLOCK_NS = 0x40;     // send sequence number
constexpr std::uint8_t I_BLOCK_MORE = 0x20;   // more blocks of the chain follow
constexpr std::uint8_t R_BLOCK = 0x80;
constexpr std::uint8_t R_BLOCK_NR = 0x10;     // number of the I-block expected next
constexpr std::uint8_t R_BLOCK_ERROR = 0x03;
constexpr std::uint8_t R_ERROR_CHECK_BYTE = 1;
constexpr std::uint8_t R_ERROR_OTHER = 2;
constexpr std::uint8_t S_RESYNCH_REQUEST = 0xC0;
constexpr std::uint8_t S_RESYNCH_RESPONSE = 0xE0;
constexpr std::uint8_t S_IFS_REQUEST = 0xC1;
constexpr std::uint8_t S_IFS_RESPONSE = 0xE1;
constexpr std::uint8_t S_WTX_REQUEST = 0xC3;
constexpr std::uint8_t S_WTX_RESPONSE = 0xE3;

// LEN 0xFF is reserved; a block carries at most 254 INF bytes.
constexpr std::size_t MAX_INFO = 254;
constexpr std::size_t PROLOGUE = 3;   // NAD, PCB, LEN

} // namespace

T1Card::T1Card(ApduHandler handler) : mHandler(std::move(handler)) {}

void T1Card::setApduHandler(ApduHandler handler)
{
    mHandler = std::move(handler);
}

std::uint8_t T1Card::checkByte(const std::uint8_t* data, std::size_t size)
{
    std::uint8_t check = 0;
    for (std::size_t i = 0; i < size; ++i)
        check ^= data[i];
    return check;
}

T1Card::Bytes T1Card::block(std::uint8_t nad, std::uint8_t pcb, const Bytes& info)
{
    const std::size_t len = std::min(info.size(), MAX_INFO);
    Bytes out{nad, pcb, static_cast<std::uint8_t>(len)};
    out.insert(out.end(), info.begin(), info.begin() + static_cast<std::ptrdiff_t>(len));
    out.push_back(checkByte(out.data(), out.size()));
    return out;
}

void T1Card::reset()
{
    mExpectedTerminalNs = false;
    mCardNs = false;
    mIfsd = DEFAULT_IFSD;
    mCommand.clear();
    mResponse.clear();
    mSendingChain = false;
    mLastAnswer.clear();
    mAwaitingWtxResponse = false;
    mWtxNad = 0;
    mWtxInfo.clear();
    mPendingAnswer.clear();
}

T1Card::Bytes T1Card::exchange(const std::uint8_t* data, std::size_t size)
{
    if (data == nullptr)
        size = 0;
    std::size_t blockSize = size;
    if (size >= PROLOGUE)
        blockSize = std::min(size, PROLOGUE + data[2] + 1);
    mReceived.emplace_back(data, data + blockSize);

    Bytes answer;
    if (mFaults.empty())
    {
        answer = answerTo(data, size);
    }
    else
    {
        const Fault fault = std::move(mFaults.front());
        mFaults.pop_front();
        switch (fault.kind)
        {
        case Fault::ERROR_BLOCK:
            answer = errorBlock(fault.value);
            break;
        case Fault::WAITING_TIME_REQUEST:
            mPendingAnswer = answerTo(data, size);
            mAwaitingWtxResponse = true;
            mWtxNad = fault.nad;
            mWtxInfo = fault.bytes;
            answer = block(fault.nad, S_WTX_REQUEST, mWtxInfo);
            mLastAnswer = answer;
            break;
        case Fault::WRONG_CHECK_BYTE:
            answer = answerTo(data, size);
            if (!answer.empty())
                answer.back() ^= 0xFF;
            break;
        case Fault::UNEXPECTED_S_BLOCK:
            answer = block(0, fault.value);
            break;
        case Fault::WRONG_IFS_ANSWER:
            answer = block(0, S_IFS_RESPONSE, {fault.value});
            break;
        case Fault::SILENCE:
            break;
        case Fault::RAW:
            answer = fault.bytes;
            break;
        case Fault::NONE:
            answer = answerTo(data, size);
            break;
        }
    }
    if (!answer.empty())
        mSent.push_back(answer);
    return answer;
}

T1Card::Bytes T1Card::answerTo(const std::uint8_t* data, std::size_t size)
{
    // A block is NAD, PCB, LEN, LEN bytes of INF and the check byte.
    if (size < PROLOGUE + 1 || data[2] > MAX_INFO || size < PROLOGUE + data[2] + 1u)
        return refuse(R_ERROR_OTHER);
    const std::size_t len = data[2];
    if (checkByte(data, PROLOGUE + len + 1) != 0)
        return refuse(R_ERROR_CHECK_BYTE);

    const std::uint8_t pcb = data[1];
    const Bytes info(data + PROLOGUE, data + PROLOGUE + len);

    if (mAwaitingWtxResponse)
    {
        // Only the terminal's waiting-time response, echoing the request's
        // NAD and INF, releases the answer held back.
        if (pcb != S_WTX_RESPONSE || data[0] != mWtxNad || info != mWtxInfo)
            return refuse(R_ERROR_OTHER);
        mAwaitingWtxResponse = false;
        mLastAnswer = mPendingAnswer;
        return std::move(mPendingAnswer);
    }

    if ((pcb & 0x80) == 0)
        return answerIBlock(pcb, info);
    if ((pcb & 0xC0) == R_BLOCK)
        return answerRBlock(pcb);
    return answerSBlock(pcb, info);
}

T1Card::Bytes T1Card::answerIBlock(std::uint8_t pcb, const Bytes& info)
{
    // The terminal may not start a command while the card's answer chain runs.
    if (mSendingChain)
        return refuse(R_ERROR_OTHER);
    const bool ns = (pcb & I_BLOCK_NS) != 0;
    if (ns != mExpectedTerminalNs)
        return refuse(R_ERROR_OTHER);
    if (mCommand.size() + info.size() > MAX_COMMAND_SIZE)
    {
        mCommand.clear();
        return refuse(R_ERROR_OTHER);
    }

    mExpectedTerminalNs = !mExpectedTerminalNs;
    mCommand.insert(mCommand.end(), info.begin(), info.end());
    if ((pcb & I_BLOCK_MORE) != 0)
    {
        // Acknowledge the piece and ask for the next one.
        mLastAnswer = block(0, static_cast<std::uint8_t>(R_BLOCK | (mExpectedTerminalNs ? R_BLOCK_NR : 0)));
        return mLastAnswer;
    }

    Bytes command = std::move(mCommand);
    mCommand.clear();
    mCommands.push_back(command);
    mResponse = mHandler ? mHandler(command) : Bytes{0x90, 0x00};
    mLastAnswer = nextAnswerPiece();
    return mLastAnswer;
}

T1Card::Bytes T1Card::answerRBlock(std::uint8_t pcb)
{
    const bool nr = (pcb & R_BLOCK_NR) != 0;
    const bool error = (pcb & R_BLOCK_ERROR) != 0;
    // Inside the card's chain an error-free R-block asking for the card's
    // next sequence number acknowledges the last piece.
    if (mSendingChain && !error && nr == mCardNs)
    {
        mLastAnswer = nextAnswerPiece();
        return mLastAnswer;
    }
    // Anything else asks the card to repeat what it sent last.
    if (mLastAnswer.empty())
        return refuse(R_ERROR_OTHER);
    return mLastAnswer;
}

T1Card::Bytes T1Card::answerSBlock(std::uint8_t pcb, const Bytes& info)
{
    switch (pcb)
    {
    case S_IFS_REQUEST:
        // Sizes 0x01 to 0xFE are valid.
        if (info.size() != 1 || info[0] == 0 || info[0] == 0xFF)
            return refuse(R_ERROR_OTHER);
        mIfsd = info[0];
        mLastAnswer = block(0, S_IFS_RESPONSE, info);
        return mLastAnswer;
    case S_RESYNCH_REQUEST:
        if (!info.empty())
            return refuse(R_ERROR_OTHER);
        reset();
        mLastAnswer = block(0, S_RESYNCH_RESPONSE);
        return mLastAnswer;
    default:
        return refuse(R_ERROR_OTHER);
    }
}

T1Card::Bytes T1Card::refuse(std::uint8_t errorCode)
{
    ++mProtocolErrors;
    return errorBlock(errorCode);
}

T1Card::Bytes T1Card::errorBlock(std::uint8_t errorCode) const
{
    return block(0, static_cast<std::uint8_t>(R_BLOCK | (mExpectedTerminalNs ? R_BLOCK_NR : 0)
                                              | (errorCode & R_BLOCK_ERROR)));
}

T1Card::Bytes T1Card::nextAnswerPiece()
{
    const std::size_t pieceSize = std::min<std::size_t>(mIfsd, MAX_INFO);
    const std::size_t n = std::min(pieceSize, mResponse.size());
    Bytes piece(mResponse.begin(), mResponse.begin() + static_cast<std::ptrdiff_t>(n));
    mResponse.erase(mResponse.begin(), mResponse.begin() + static_cast<std::ptrdiff_t>(n));
    mSendingChain = !mResponse.empty();
    const std::uint8_t pcb = static_cast<std::uint8_t>((mCardNs ? I_BLOCK_NS : 0)
                                                       | (mSendingChain ? I_BLOCK_MORE : 0));
    mCardNs = !mCardNs;
    return block(0, pcb, piece);
}

} // namespace cardsim
