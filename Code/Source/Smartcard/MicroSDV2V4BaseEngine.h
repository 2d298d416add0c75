#pragma once

#include <Smartcard/MicroSDBlockTypes.h>
#include <Smartcard/MicroSDV1V2V4BaseEngine.h>

#include <kestrova/AutoClose.h>
#include <kestrova/Exception.h>
#include <kestrova/ThrowLogged.h>

#include <platform/Win32Time.h>

#include <functional>
#include <memory>
#include <mutex>

namespace kestrova::Smartcard {

/// The common part of the V2 and V4 engines: one 4096-byte command block
/// written at the start of the exchange file, read back until the card has
/// replaced it with its answer, and the CT-BCS terminal commands around it.
/// MicroSDV2V4Engine builds the generations' operations on these helpers.
/// The cached answer to reset is guarded by a lock of its own.
class MicroSDV2V4BaseEngine : public MicroSDV1V2V4BaseEngine
{
public:
    ~MicroSDV2V4BaseEngine() override;

    /// Waits between two reads of a waiting card, in milliseconds.
    static constexpr DWORD POLL_INTERVAL_MS = 10;
    /// Reads of waiting-time extension blocks before an exchange gives up.
    static constexpr unsigned MAX_POLLS = 5000;

protected:
    MicroSDV2V4BaseEngine(const std::string& basePath, const std::string& sdxRelativePath,
                          const std::string& wakeLockRelativePath);

    /// The write-then-poll exchange. Holds the I/O lock throughout; throws
    /// InvalidStateException closedText on a closed engine and IOException
    /// for an unprocessed block, a terminal answer to a card command, a
    /// system sleep while waiting and 5000 waits in a row.
    template <class COMMAND_BLOCK, class RESPONSE_BLOCK>
    void writeThenPoll(COMMAND_BLOCK& command, RESPONSE_BLOCK& response, std::size_t offset,
                       const Logger& logger, const char* closedText);

    /// One terminal command under the engine lock, opening and closing the
    /// engine around it when it is closed; the answer is dropped.
    void transmitOpened(const std::function<void()>& exchange);

    /// Identification: the terminal's GET STATUS through transmit; an
    /// IOException becomes SmartcardAbsentExcepion.
    void identifyBy(const std::function<void()>& transmitGetStatus, const Logger& logger);
    /// REQUEST ICC through transceive; caches and returns the card's answer
    /// to reset. A failure leaves the cached one.
    iso7816::Atr resetBy(const iso7816::CommandApdu& requestIcc, const Logger& logger);
    /// The cached answer to reset, after a reset when there is none.
    iso7816::Atr cachedAtr();
    /// EJECT ICC through transmit; an IOException is only warned.
    void prepareCloseBy(const std::function<void()>& transmitEject, const Logger& logger);

private:
    Logger mV2V4Logger;
    std::mutex mAtrLock;
    std::shared_ptr<iso7816::Atr> mAtr;
};

template <class COMMAND_BLOCK, class RESPONSE_BLOCK>
void MicroSDV2V4BaseEngine::writeThenPoll(COMMAND_BLOCK& command, RESPONSE_BLOCK& response,
                                          std::size_t offset, const Logger& logger,
                                          const char* closedText)
{
    std::lock_guard<std::mutex> ioLock(mIoLock);
    if (isClosed())
        throwLogged<InvalidStateException>(logger, KS_HERE, closedText);
    mSdxFile->seek(offset);
    mSdxFile->write(command.data(0), command.length(0));
    for (unsigned polls = 0;;)
    {
        mSdxFile->seek(offset);
        mSdxFile->read(response.data(0), response.length(0));
        // The card replaces the command block in place. Reading back our own
        // block means the card never took it, so waiting longer cannot help.
        if (response == command)
            throwLogged<IOException>(logger, KS_HERE, "command block not processed");
        response.validate();
        switch (response.getResponseType())
        {
        case RESPONSE_TYPE_TERMINAL:
            logger.log(KS_HERE, "response from terminal", PRIO_DEBUG);
            if (command.getCommandType() != COMMAND_TYPE_TERMINAL)
                throwLogged<IOException>(logger, KS_HERE,
                                         "APDU to smartcard, but response from terminal");
            return;
        case RESPONSE_TYPE_SMARTCARD:
            logger.log(KS_HERE, "response from smartcard", PRIO_DEBUG);
            return;
        case RESPONSE_TYPE_WTX:
            if (mStandbyDetector.standByDetected())
                throwLogged<IOException>(logger, KS_HERE,
                                         "system sleep detected -> aborting read iterations");
            Sleep(POLL_INTERVAL_MS);
            if (++polls >= MAX_POLLS)
                throwLogged<IOException>(logger, KS_HERE, "timeout");
            break;
        }
    }
}

} // namespace kestrova::Smartcard
