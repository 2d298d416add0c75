#pragma once

#include <Smartcard/Atr.h>
#include <Smartcard/CommandApdu.h>
#include <Smartcard/ResponseApdu.h>

#include <kestrova/Closeable.h>

namespace kestrova::Smartcard {

/// The engine that talks to the chip of one microSD card through files on
/// the card, for one drive and one card generation. Readers and connections
/// share an engine through shared pointers. An exchange on a closed engine
/// opens it for that exchange and closes it again.
class MicroSDEngine : public Closeable
{
public:
    ~MicroSDEngine() override = default;

    /// Takes the engine lock and keeps it; unsetTransactionLock gives it back
    /// once. Used in pairs; the release may come from any thread.
    virtual void setTransactionLock() = 0;
    virtual void unsetTransactionLock() = 0;
    /// Creates the exchange file, holds the wake lock and identifies the card.
    /// InvalidHandleException when the exchange file cannot be made.
    virtual void open() = 0;
    /// SmartcardAbsentExcepion when no card of the engine's generation
    /// answers; InvalidHandleException, passed on, when the exchange file
    /// cannot be made, so that the card cannot be asked.
    virtual void identifyCard() = 0;
    virtual iso7816::Atr reset() = 0;
    virtual iso7816::Atr getAtr() = 0;
    virtual iso7816::ResponseApdu transceive(const iso7816::CommandApdu& command) = 0;
};

} // namespace kestrova::Smartcard
