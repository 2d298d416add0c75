// The T=1 protocol engine fed arbitrary card blocks through its receive
// hook. Every exchange must end with a response or one of the library's
// exceptions; when the input runs dry the card falls silent and the
// engine's own deadline ends the wait. Every I-block the engine sends
// carries the send sequence number that the card's blocks have given it:
// it alternates with each block the card acknowledges, and only then.
//
// Input: one byte choosing the command size, one byte of options, then the
// card's blocks back to back (each takes LEN + 4 bytes); repeated while
// input is left.

#include <Smartcard/T1Protocol.h>

#include <kestrova/Exception.h>

#include <platform/Win32Time.h>

#include <cstdint>
#include <cstdlib>

using namespace kestrova;
using namespace kestrova::Smartcard::iso7816;

namespace {

// Moves only when the card has nothing more to say.
class StillClock : public platform::Clock
{
public:
    std::int64_t nowMicroseconds() override { return mNow; }
    void jump() { mNow += 10'000'000'000'000; }

private:
    std::int64_t mNow = 1'000'000;
};

class ScriptedCard : public T1Protocol
{
public:
    ScriptedCard(StillClock& clock, const std::uint8_t* data, std::size_t size)
        : mClock(clock), mData(data), mSize(size)
    {
    }

    bool exhausted() const { return mSize == 0; }

    std::uint8_t takeByte()
    {
        const std::uint8_t b = mData[0];
        ++mData;
        --mSize;
        return b;
    }

protected:
    ResponseT1Tpdu receiveT1Tpdu(Poco::SharedPtr<Timeout> timeout) override
    {
        timeout->checkExpired();
        if (mSize == 0)
        {
            mClock.jump();
            timeout->checkExpired();
            std::abort();   // the deadline must have passed by now
        }
        ResponseT1Tpdu block(mData, mSize);
        mData += block.serializedSize();
        mSize -= block.serializedSize();
        followSequenceNumber(block);
        return block;
    }

    void transmitT1Tpdu(const CommandT1Tpdu& block) override
    {
        if (block.serializedSize() > T1Tpdu::MAX_LEN_INFO + 4)
            std::abort();
        const Byte pcb = block.getPcb().getValue();
        if ((pcb & 0x80) == 0 && ((pcb & 0x40) != 0) != mNs)
            std::abort();
    }

    Atr transceiveT1Reset() override
    {
        mNs = false;
        return Atr::Create(ByteString{0x3B, 0x00});
    }

private:
    // The engine takes the block as it is returned. A block with a valid
    // check byte moves N(S) on when it acknowledges the terminal's I-block
    // (an error-free R-block whose N(R) is the other number) or ends the
    // card's answer (an I-block without M); nothing else moves it.
    void followSequenceNumber(const ResponseT1Tpdu& block)
    {
        if (!block.isCrcValid())
            return;
        const Byte pcb = block.getPcb().getValue();
        const bool endsAnswer = (pcb & 0x80) == 0 && (pcb & 0x20) == 0;
        const bool acknowledges = (pcb & 0xC0) == 0x80 && (pcb & 0x03) == 0 && ((pcb & 0x10) != 0) != mNs;
        if (endsAnswer || acknowledges)
            mNs = !mNs;
    }

    StillClock& mClock;
    const std::uint8_t* mData;
    std::size_t mSize;
    bool mNs = false;   // the N(S) the terminal's next I-block must carry
};

CommandApdu commandOfSize(std::size_t size)
{
    // Case 3: short Lc up to 255 data bytes, extended above.
    ByteString bytes = {0x00, 0xD6, 0x00, 0x00};
    if (size <= 260)
    {
        bytes += static_cast<Byte>(size - 5);
    }
    else
    {
        const std::size_t nc = size - 7;
        bytes += {0x00, static_cast<Byte>(nc >> 8), static_cast<Byte>(nc)};
    }
    bytes.resize(size, 0x5A);
    return CommandApdu(bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    StillClock clock;
    platform::setBootClock(&clock);
    {
        ScriptedCard card(clock, data, size);
        while (card.exhausted() == false)
        {
            const std::size_t commandSize = 5 + std::size_t{card.takeByte()} * 2;
            const std::uint8_t options = card.exhausted() ? 0 : card.takeByte();
            try
            {
                if (options & 1)
                    card.t1Reset();
                if (options & 2)
                    card.t1Transceive(CommandT1Tpdu(BitField<Byte>(Byte{0}), T1Tpdu::RBlockPcb(true)));
                else
                    card.t1Transceive(commandOfSize(commandSize));
            }
            catch (const kestrova::Exception&)
            {
                // A specified failure ends the exchange; the next one starts.
            }
        }
    }
    platform::setBootClock(nullptr);
    return 0;
}
