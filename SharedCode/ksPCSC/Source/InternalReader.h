#pragma once

#include <Smartcard/Atr.h>
#include <Smartcard/CommandApdu.h>
#include <Smartcard/MicroSDSmartcardReader.h>
#include <Smartcard/ResponseApdu.h>
#include <Smartcard/SmartcardReader.h>

#include <kestrova/Logger.h>
#include <kestrova/StandbyDetector.h>

#include <Poco/Mutex.h>
#include <Poco/SingletonHolder.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrova::windows::pcsc {

/// The driver's one connection to the active card, one instance per
/// process. It owns the reader of the active card and the connection to it
/// (which share the card engine), and hides two things from its callers:
/// after a system sleep it waits 1 s and opens the card afresh, and a forced
/// answer to reset from the settings replaces the card's own in everything
/// it hands out. One recursive lock serialises every use of the reader and
/// the connection. Failures of the reader, connection and engine pass
/// through unchanged; its own are logged, then thrown.
class InternalReader
{
public:
    /// The one instance, created by the first call (also under concurrent
    /// first calls) and destroyed at process exit. Callers keep the pointer
    /// without owning it.
    static InternalReader* instance();

    /// The root of a drive: "E:\" for index 4, or "\\.\PhysicalDrive4" when
    /// physical (no checks then). InvalidParameterException for A: and B:;
    /// InvalidDeviceException "not present" (no such drive, or an index past
    /// 'Z'), "not removeable" or "empty drive" (no medium).
    static std::string buildDeviceName(std::uint32_t driveIndex, bool physical);

    /// Builds the reader of the configuration's generation, connects to the
    /// card and resets it; returns the answer to reset (or the forced one).
    /// Exception "already connected" while the card of the connection still
    /// answers; InvalidParameterException for a null or unknown
    /// configuration; the reader's and connection's failures unchanged (the
    /// new reader stays in place then).
    Smartcard::iso7816::Atr connect(
        const std::shared_ptr<Smartcard::MicroSDSmartcardReader::MicroSDReaderConfig>& config);
    /// Asks the card (one identification exchange) whenever a connection
    /// exists; a connection whose card no longer answers is closed here.
    /// After a system sleep it reconnects first, and a failure of that
    /// reconnect passes out of here.
    bool isConnected();
    /// Exception "not connected" when isConnected() is false.
    void disconnect();
    /// The card's new answer to reset (or the forced one). Exception "not
    /// connected" when isConnected() is false.
    Smartcard::iso7816::Atr reset();
    /// Exception "not connected" when isConnected() is false, or when the
    /// card no longer answers just before the exchange.
    Smartcard::iso7816::ResponseApdu transceive(const Smartcard::iso7816::CommandApdu& command);
    /// The slot status of the reader of the last connect(); a present card
    /// reports the forced answer to reset when one is set. NullPointerException
    /// "reader is null" before the first connect() and after disconnect().
    Smartcard::SmartcardReader::SlotStatus getSlotStatus();

    /// Starting a running detector does nothing. Operations that check for a
    /// system sleep throw InvalidStateException "standby detection not
    /// started" after stopStandbyDetector().
    void startStandbyDetector();
    /// Waits until the detector's task has ended.
    void stopStandbyDetector();

    /// For the driver's de-initialisation, while file I/O is still allowed:
    /// closes an open connection (the card engine closes and the exchange
    /// file leaves the card) and drops the reader. Both pointers are null
    /// afterwards even when the close fails; its failure then passes to the
    /// caller. Does nothing more when no reader is held.
    void closeConnection();

private:
    friend class Poco::SingletonHolder<InternalReader>;
    friend class InternalReaderTestPeer;

    InternalReader();
    ~InternalReader();
    InternalReader(const InternalReader&) = delete;
    InternalReader& operator=(const InternalReader&) = delete;

    /// Closes the connection, connects anew and resets the card.
    /// Exception "not connected. no reader" / "... connection closed".
    Smartcard::iso7816::Atr reconnect();
    /// After a system sleep: waits 1 s and returns what reconnect()
    /// returns; nothing otherwise.
    std::optional<Smartcard::iso7816::Atr> reconnectAfterStandby();
    /// The forced answer to reset when one is set, else the card's.
    static Smartcard::iso7816::Atr handedOut(const Smartcard::iso7816::Atr& cardAtr);

    Logger mLogger;
    Poco::Mutex mLock;
    std::shared_ptr<Smartcard::SmartcardReader> mReader;
    std::shared_ptr<Smartcard::SmartcardReader::SmartcardConnection> mConnection;
    StandbyDetector mStandbyDetector;
};

} // namespace kestrova::windows::pcsc
