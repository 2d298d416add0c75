#pragma once

#include <Smartcard/MicroSDEngine.h>
#include <Smartcard/SmartcardReader.h>

#include <kestrova/Logger.h>

#include <memory>
#include <mutex>

namespace kestrova::Smartcard {

/// Exclusive use of a card engine: holds a take of the engine lock from
/// construction to close. The take is the transaction's, not its thread's:
/// close and destruction give it back on any thread. While it is open the
/// exchanges of the thread that opened it proceed and every other thread's
/// wait, those made through this transaction included. A null engine
/// pointer means closed; mEngineMutex guards only that pointer, so that a
/// close racing another call releases the engine lock exactly once.
class MicroSDSmartcardConnectionTransactionImpl : public SmartcardReader::SmartcardConnection::Transaction
{
public:
    /// Blocks until the engine lock is free; InternalErrorException "micro
    /// sd engine is null".
    explicit MicroSDSmartcardConnectionTransactionImpl(std::shared_ptr<MicroSDEngine> engine);
    /// Closes the transaction, on whatever thread; never throws.
    ~MicroSDSmartcardConnectionTransactionImpl() override;
    MicroSDSmartcardConnectionTransactionImpl(const MicroSDSmartcardConnectionTransactionImpl&) = delete;
    MicroSDSmartcardConnectionTransactionImpl& operator=(const MicroSDSmartcardConnectionTransactionImpl&) = delete;

    /// Gives the engine lock back; nothing on a closed transaction.
    void close() override;
    bool isClosed() const override;
    /// InvalidStateException "transaction already closed" once closed.
    iso7816::ResponseApdu transceive(const iso7816::CommandApdu& command) override;

private:
    std::shared_ptr<MicroSDEngine> engine() const;

    Logger mLogger;
    mutable std::mutex mEngineMutex;
    std::shared_ptr<MicroSDEngine> mEngine;
};

} // namespace kestrova::Smartcard
