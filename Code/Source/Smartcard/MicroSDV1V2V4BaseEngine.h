#pragma once

#include <Smartcard/EngineLock.h>
#include <Smartcard/MicroSDEngine.h>
#include <Smartcard/SdxFile.h>

#include <kestrova/FilesystemWakeLock.h>
#include <kestrova/Logger.h>
#include <kestrova/StandbyDetector.h>

#include <Poco/SharedPtr.h>

#include <mutex>
#include <string>

namespace kestrova::Smartcard {

/// What every card generation shares: the exchange file and the wake-lock
/// file on the card, opening and closing, the open-on-demand exchange, the
/// engine lock (held by a transceive, a terminal command, a close and an
/// open transaction; its owner thread may take it again), the I/O lock
/// (taken inside the engine lock by a write-then-poll exchange) and the
/// standby detector, which runs from construction to destruction. open and
/// isClosed take no lock: their callers serialise them.
///
/// Every generation's destructor must call closeOnDestruction() first, so
/// that an engine destroyed while open still runs that generation's
/// prepareClose; this base can no longer call it from its own destructor.
class MicroSDV1V2V4BaseEngine : public MicroSDEngine
{
public:
    ~MicroSDV1V2V4BaseEngine() override;
    MicroSDV1V2V4BaseEngine(const MicroSDV1V2V4BaseEngine&) = delete;
    MicroSDV1V2V4BaseEngine& operator=(const MicroSDV1V2V4BaseEngine&) = delete;

    /// Runs prepareClose, deletes the exchange file and its directory and
    /// releases the wake lock; does nothing on a closed engine. The file and
    /// the wake lock go also when prepareClose fails; its exception is
    /// thrown on afterwards. Waits for the engine lock, so that no exchange
    /// of another thread loses its file half-way.
    void close() override;
    /// True also when the exchange file vanished with the card.
    bool isClosed() const override;
    /// Takes the engine lock for a transaction: other threads wait until
    /// unsetTransactionLock, the calling thread's exchanges go on.
    void setTransactionLock() override;
    /// Gives the transaction's take of the engine lock back, on any thread.
    /// InvalidStateException "engine lock is not held" when nothing holds it.
    void unsetTransactionLock() override;
    /// InvalidStateException "already open" on an open engine;
    /// InvalidHandleException when the exchange file cannot be made: not
    /// created or opened (the exchange file's own failure), or unable to
    /// take its first, empty blocks ("SdxFile could not be prepared", such
    /// as on a full volume). A failed open leaves the engine closed with
    /// nothing on the card.
    void open() override;
    iso7816::ResponseApdu transceive(const iso7816::CommandApdu& command) override;

protected:
    MicroSDV1V2V4BaseEngine(const std::string& basePath, const std::string& sdxRelativePath,
                            const std::string& wakeLockRelativePath);

    /// Brings the freshly opened exchange file into the state the card
    /// expects; runs inside open.
    virtual void prepareSdxFile() = 0;
    /// Tells the card that the engine lets go of it; runs inside close
    /// while the file is still open.
    virtual void prepareClose() = 0;
    /// One exchange on the open engine, under the engine lock.
    virtual iso7816::ResponseApdu transceiveImpl(const iso7816::CommandApdu& command) = 0;

    /// Closes an engine that is still open, logging instead of throwing.
    void closeOnDestruction() noexcept;

    Logger mLogger;
    EngineLock mEngineLock;
    std::mutex mIoLock;
    StandbyDetector mStandbyDetector;
    Poco::SharedPtr<FilesystemWakeLock> mWakeLock;
    Poco::SharedPtr<SdxFile> mSdxFile;
};

} // namespace kestrova::Smartcard
