#pragma once

#include <Smartcard/MicroSDEngine.h>
#include <Smartcard/MicroSDSmartcardReader.h>

#include <kestrova/Logger.h>

#include <memory>

namespace kestrova::Smartcard {

/// The microSD reader over one card engine, which it shares with every
/// connection it opens; the engine lives as long as its last owner. The
/// reader has no state of its own: it is connected while the engine is
/// open. No lock: callers serialise their calls, and the engine lock
/// serialises the card exchanges.
class MicroSDSmartcardReaderImpl : public MicroSDSmartcardReader
{
public:
    /// Resets the card once; a card that does not answer is no failure.
    /// NullPointerException "micro sd engine is null".
    explicit MicroSDSmartcardReaderImpl(std::shared_ptr<MicroSDEngine> engine);
    ~MicroSDSmartcardReaderImpl() override;
    MicroSDSmartcardReaderImpl(const MicroSDSmartcardReaderImpl&) = delete;
    MicroSDSmartcardReaderImpl& operator=(const MicroSDSmartcardReaderImpl&) = delete;

    /// Identifies the card and fetches its answer to reset. Any failure of
    /// the library's own hierarchy is the absent status; others pass.
    SlotStatus getSlotStatus() override;
    /// As getSlotStatus, but InvalidHandleException (the exchange file
    /// could not be made) passes.
    SlotStatus probeSlotStatus() override;
    /// InvalidStateException "already connected to smart card" while a
    /// connection holds the engine open; the engine's failure to open (such
    /// as SmartcardAbsentExcepion) otherwise.
    std::shared_ptr<SmartcardConnection> connectToSmartcard() override;
    /// Always NotSupportedException.
    void connectToReader() override;

private:
    Logger mLogger;
    std::shared_ptr<MicroSDEngine> mEngine;
};

} // namespace kestrova::Smartcard
