#pragma once

#include <Smartcard/MicroSDEngine.h>
#include <Smartcard/SmartcardReader.h>

#include <kestrova/Logger.h>

#include <memory>
#include <mutex>

namespace kestrova::Smartcard {

/// A connection to a microSD card: holds the card engine open from
/// construction to close, sharing it with the reader that made it. A null
/// engine pointer means closed. The engine lock serialises the exchanges
/// and the engine's close; mEngineMutex guards only the pointer, never a
/// card exchange, so that a close on one thread cannot pull the engine
/// from under a call on another. Callers serialise the other calls.
class MicroSDSmartcardConnectionImpl : public SmartcardReader::SmartcardConnection
{
public:
    /// Opens the engine: SmartcardAbsentExcepion when no card answers,
    /// InternalErrorException "micro sd engine is null".
    explicit MicroSDSmartcardConnectionImpl(std::shared_ptr<MicroSDEngine> engine);
    /// Closes the connection; never throws.
    ~MicroSDSmartcardConnectionImpl() override;
    MicroSDSmartcardConnectionImpl(const MicroSDSmartcardConnectionImpl&) = delete;
    MicroSDSmartcardConnectionImpl& operator=(const MicroSDSmartcardConnectionImpl&) = delete;

    /// Closes the engine (exchange file deleted); nothing on a closed connection.
    void close() override;
    /// One identification exchange on an open connection. A card that does
    /// not answer closes it; a vanished exchange file drops the engine
    /// unclosed; any other failure passes and the connection stays open.
    bool isClosed() const override;
    /// Probes like isClosed first: InvalidStateException "connection already
    /// closed" when that finds it closed.
    iso7816::Atr reset() override;
    /// No probe; InvalidStateException "connection already closed" once closed.
    iso7816::ResponseApdu transceive(const iso7816::CommandApdu& command) override;
    /// Always NotImplementedException "not implemented".
    void getSmartcardStatus() override;
    /// Waits for the engine lock; InvalidStateException "connection already
    /// closed" once closed.
    std::shared_ptr<Transaction> getTransaction() override;

private:
    std::shared_ptr<MicroSDEngine> engine() const;
    /// Drops the engine pointer when it still holds this engine; true when
    /// it did, so that only one caller goes on to close it.
    bool drop(const std::shared_ptr<MicroSDEngine>& engine) const;

    Logger mLogger;
    mutable std::mutex mEngineMutex;
    // isClosed drops the engine when it finds the card gone.
    mutable std::shared_ptr<MicroSDEngine> mEngine;
};

} // namespace kestrova::Smartcard
