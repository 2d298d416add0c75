#pragma once

#include <Smartcard/MicroSDEngine.h>
#include <Smartcard/SmartcardReader.h>

#include <kestrova/Logger.h>

#include <platform/Win32Types.h>

#include <memory>

namespace kestrova::Smartcard {

/// Exclusive use of a card engine: holds the engine lock, taken on the
/// constructing thread, until it is closed on that same thread. The engine
/// lock is recursive, so the owner's own exchanges proceed while other
/// threads wait. A null engine pointer means closed.
class MicroSDSmartcardConnectionTransactionImpl : public SmartcardReader::SmartcardConnection::Transaction
{
public:
    /// Blocks until the engine lock is free; InternalErrorException "micro
    /// sd engine is null".
    explicit MicroSDSmartcardConnectionTransactionImpl(std::shared_ptr<MicroSDEngine> engine);
    /// Closes the transaction; never throws. Destroyed on another thread
    /// than its owner, it leaves the engine lock to the owner and logs it.
    ~MicroSDSmartcardConnectionTransactionImpl() override;
    MicroSDSmartcardConnectionTransactionImpl(const MicroSDSmartcardConnectionTransactionImpl&) = delete;
    MicroSDSmartcardConnectionTransactionImpl& operator=(const MicroSDSmartcardConnectionTransactionImpl&) = delete;

    /// Gives the engine lock back; nothing on a closed transaction.
    /// InvalidStateException "transaction is held by another thread" on any
    /// thread but its owner: the lock is the owner's, and the transaction
    /// stays open.
    void close() override;
    bool isClosed() const override;
    /// InvalidStateException "transaction already closed" once closed.
    iso7816::ResponseApdu transceive(const iso7816::CommandApdu& command) override;

private:
    Logger mLogger;
    std::shared_ptr<MicroSDEngine> mEngine;
    DWORD mOwnerThreadId;
};

} // namespace kestrova::Smartcard
