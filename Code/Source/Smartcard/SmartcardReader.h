#pragma once

#include <Smartcard/Atr.h>
#include <Smartcard/CommandApdu.h>
#include <Smartcard/ResponseApdu.h>

#include <kestrova/Closeable.h>
#include <kestrova/Logger.h>

#include <cstdint>
#include <memory>

namespace kestrova::Smartcard {

/// Whether a card answered in a reader's slot. The driver tests it against 0.
enum CardState : std::uint32_t
{
    CARD_STATE_PRESENT = 0,   // a card answered; the status holds its answer to reset
    CARD_STATE_ABSENT = 1,    // no card answered
};

/// A card reader: reports what sits in its slot and opens connections to the
/// card. The generation and the medium are the implementation's business.
class SmartcardReader
{
public:
    class SlotStatus;
    class SmartcardConnection;

    /// Never throws for a card that is absent or does not answer: that is
    /// the absent status.
    virtual SlotStatus getSlotStatus() = 0;
    /// The slot status for a caller that must tell a card it could not
    /// reach from one that is absent: as getSlotStatus, except that an
    /// exchange that could not be set up on the medium (its exchange file or
    /// directory could not be created, opened or prepared: a read-only or
    /// full volume, access denied, a file held by another program) throws
    /// InvalidHandleException instead of giving the absent status: whether
    /// a card is there is not known then.
    virtual SlotStatus probeSlotStatus() = 0;
    virtual std::shared_ptr<SmartcardConnection> connectToSmartcard() = 0;
    virtual ~SmartcardReader() = default;
    virtual void connectToReader() = 0;
};

/// The card state of a slot and, when a card answered, its answer to reset.
/// A value: every status owns its own copy of the answer to reset, so
/// copies never share one and may travel between threads.
class SmartcardReader::SlotStatus
{
public:
    /// A present card with a copy of its answer to reset.
    explicit SlotStatus(iso7816::Atr atr);
    /// No card.
    SlotStatus();
    SlotStatus(const SlotStatus& other);
    SlotStatus& operator=(const SlotStatus& other);
    ~SlotStatus();

    /// A copy; NullPointerException "atr not set" for an absent card.
    iso7816::Atr getAtr() const;
    CardState getCardState() const;

private:
    Logger mLogger;
    CardState mCardState;
    std::shared_ptr<iso7816::Atr> mAtr;
};

/// An open channel to the card behind a reader: keeps the card's engine
/// open while it lives and finds out when the card has gone. Destroying a
/// connection closes it. Not thread-safe: callers serialise its calls.
class SmartcardReader::SmartcardConnection : public Closeable
{
public:
    class Transaction;

    ~SmartcardConnection() override = default;
    void close() override = 0;
    /// Asks the card, and closes a connection whose card no longer answers.
    bool isClosed() const override = 0;
    virtual iso7816::Atr reset() = 0;
    virtual iso7816::ResponseApdu transceive(const iso7816::CommandApdu& command) = 0;
    virtual void getSmartcardStatus() = 0;
    /// Blocks while another thread exchanges with the card or holds a
    /// transaction on it.
    virtual std::shared_ptr<Transaction> getTransaction() = 0;
};

/// Exclusive use of the card by the thread that opened it: until it is
/// closed, exchanges of other threads on the same card wait. Close it on the
/// thread that opened it; destroying it closes it.
class SmartcardReader::SmartcardConnection::Transaction : public Closeable
{
public:
    ~Transaction() override = default;
    void close() override = 0;
    bool isClosed() const override = 0;
    virtual iso7816::ResponseApdu transceive(const iso7816::CommandApdu& command) = 0;
};

} // namespace kestrova::Smartcard
