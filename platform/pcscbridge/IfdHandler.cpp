// The IFD handler that pcsc-lite's daemon loads for the reader: every call
// goes to the reader's channel, which runs the reader driver library in the
// driver host. The daemon's reader.conf names the driver in DEVICENAME
// ("PATH:CLASS-ID"). The driver library keeps process-wide state, so one
// process serves one channel.

#include <pcscbridge/ReaderChannel.h>

// pcsc-lite's headers declare its functions without C linkage of their own.
extern "C" {
#include <debuglog.h>
#include <ifdhandler.h>
#include <reader.h>
}

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The daemon lends its log to the handlers it loads; in a process without
// it the lines go to standard error.
#pragma weak log_msg

namespace {

using platform::pcscbridge::ReaderChannel;
using Outcome = ReaderChannel::Outcome;

void logLine(int priority, const std::string& text)
{
    if (log_msg != nullptr)
        log_msg(priority, "kestrova pcsc bridge: %s", text.c_str());
    else
        std::fprintf(stderr, "kestrova pcsc bridge: %s\n", text.c_str());
}

/// The open channel and the logical unit it was opened for.
struct Channels
{
    std::mutex mutex; // guards what follows
    DWORD lun = 0;
    std::shared_ptr<ReaderChannel> channel;
};

/// Set when the process exits with a channel open: the daemon's threads may
/// then still call in while the static objects go, so the channels stay.
std::atomic<bool> gExitingWithChannel{false};

/// Owns the channels from the first call on. It frees them when the daemon
/// unloads this library after closing the channel; nothing can call in then.
struct ChannelsOwner
{
    Channels* const channels = new Channels;
    ~ChannelsOwner()
    {
        if (!gExitingWithChannel)
            delete channels;
        // else kept on purpose, see gExitingWithChannel
    }
};

Channels& channels()
{
    static ChannelsOwner owner;
    return *owner.channels;
}

/// The channel of the logical unit; null when none is open for it.
std::shared_ptr<ReaderChannel> channelOf(DWORD lun)
{
    Channels& all = channels();
    std::lock_guard<std::mutex> lock(all.mutex);
    return all.channel && all.lun == lun ? all.channel : nullptr;
}

/// Closes the open channel, if any, and logs what the host found. False
/// when none was open.
bool closeChannel(const char* occasion)
{
    std::shared_ptr<ReaderChannel> channel;
    {
        Channels& all = channels();
        std::lock_guard<std::mutex> lock(all.mutex);
        channel.swap(all.channel);
    }
    if (!channel)
        return false;
    const auto problems = channel->close();
    for (const auto& problem : problems)
        logLine(PCSC_LOG_ERROR, std::string(occasion) + ": " + problem);
    logLine(PCSC_LOG_INFO, "reader " + channel->readerName() + " stopped (" + occasion + ")");
    return true;
}

/// The daemon may end with exit() and no IFDHCloseChannel (on SIGTERM).
/// The driver's removal and de-initialisation then run here: the card's
/// power goes, and with it the exchange file on the card. Registered from
/// this library, the handler also runs when the daemon unloads it, and then
/// finds nothing to do.
void closeAtExit()
{
    // An exception that left an exit handler would abort the daemon.
    try
    {
        if (closeChannel("process exit"))
            gExitingWithChannel = true;
    }
    catch (const std::exception& e)
    {
        gExitingWithChannel = true;
        logLine(PCSC_LOG_ERROR, std::string("process exit: ") + e.what());
    }
    catch (...)
    {
        gExitingWithChannel = true;
        logLine(PCSC_LOG_ERROR, "process exit: unknown exception");
    }
}

/// exit() runs its handlers in the reverse order of their registration, and
/// a static object is registered when it is built: one built after the
/// handler is destroyed before the handler runs. The driver builds objects
/// while it starts and while it first serves the card, so the handler is
/// registered at both points; the later registration runs first and does
/// the work.
enum class ExitHandlerPoint
{
    ChannelStarted,
    CardFirstPowered,
};

void registerExitHandler(ExitHandlerPoint point)
{
    static std::atomic<unsigned> registered{0}; // a bit per point
    const unsigned bit = 1u << static_cast<unsigned>(point);
    if ((registered.fetch_or(bit) & bit) == 0)
        std::atexit(closeAtExit);
}

RESPONSECODE toResponseCode(Outcome outcome)
{
    switch (outcome)
    {
    case Outcome::Success:
        return IFD_SUCCESS;
    case Outcome::CardPresent:
        return IFD_ICC_PRESENT;
    case Outcome::CardAbsent:
        return IFD_ICC_NOT_PRESENT;
    case Outcome::TagUnknown:
        return IFD_ERROR_TAG;
    case Outcome::SetFailure:
        return IFD_ERROR_SET_FAILURE;
    case Outcome::NotSupported:
        return IFD_ERROR_NOT_SUPPORTED;
    case Outcome::ProtocolNotSupported:
        return IFD_PROTOCOL_NOT_SUPPORTED;
    case Outcome::PowerActionFailed:
        return IFD_ERROR_POWER_ACTION;
    case Outcome::InsufficientBuffer:
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    case Outcome::CommunicationError:
        return IFD_COMMUNICATION_ERROR;
    case Outcome::NoSuchDevice:
        break;
    }
    return IFD_NO_SUCH_DEVICE;
}

/// The daemon's presence wait: blocks until the card comes or goes, or the
/// timeout (milliseconds) passes, or stopPresenceWait() is called.
RESPONSECODE waitForPresenceChange(DWORD lun, int timeout)
{
    const auto channel = channelOf(lun);
    if (!channel)
        return IFD_NO_SUCH_DEVICE;
    return toResponseCode(channel->waitForChange(std::chrono::milliseconds(timeout > 0 ? timeout : 0)));
}

/// Called by the daemon when the wait should end now: when a client uses the
/// card, and before the reader goes.
RESPONSECODE stopPresenceWait(DWORD lun)
{
    if (const auto channel = channelOf(lun))
        channel->wake();
    return IFD_SUCCESS;
}

template <class Function>
RESPONSECODE putFunction(PDWORD length, PUCHAR value, Function function)
{
    if (*length < sizeof function)
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(value, &function, sizeof function);
    *length = sizeof function;
    return IFD_SUCCESS;
}

RESPONSECODE putByte(PDWORD length, PUCHAR value, UCHAR byte)
{
    if (*length < 1)
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    value[0] = byte;
    *length = 1;
    return IFD_SUCCESS;
}

/// Runs a call on the channel; an exception (memory, threads) must not reach
/// the daemon.
template <class Call>
RESPONSECODE guarded(const char* name, Call call)
{
    try
    {
        return call();
    }
    catch (const std::exception& e)
    {
        logLine(PCSC_LOG_ERROR, std::string(name) + ": " + e.what());
    }
    catch (...)
    {
        logLine(PCSC_LOG_ERROR, std::string(name) + ": unknown exception");
    }
    return IFD_COMMUNICATION_ERROR;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName)
{
    return guarded("IFDHCreateChannelByName", [&]() -> RESPONSECODE {
        const std::string deviceName = DeviceName != nullptr ? DeviceName : "";
        {
            Channels& all = channels();
            std::lock_guard<std::mutex> lock(all.mutex);
            if (all.channel)
            {
                logLine(PCSC_LOG_ERROR, "one reader per process: " + deviceName +
                                            " is refused while " + all.channel->readerName() + " runs");
                return IFD_COMMUNICATION_ERROR;
            }
        }
        std::shared_ptr<ReaderChannel> channel;
        try
        {
            channel = ReaderChannel::start(deviceName);
        }
        catch (const std::runtime_error& e)
        {
            logLine(PCSC_LOG_ERROR, e.what());
            return IFD_COMMUNICATION_ERROR;
        }
        {
            Channels& all = channels();
            std::lock_guard<std::mutex> lock(all.mutex);
            if (all.channel)
            {
                // Another channel came first while this one started.
                channel->close();
                return IFD_COMMUNICATION_ERROR;
            }
            all.channel = channel;
            all.lun = Lun;
        }
        registerExitHandler(ExitHandlerPoint::ChannelStarted);
        logLine(PCSC_LOG_INFO, "reader " + channel->readerName() + " started from " + deviceName);
        return IFD_SUCCESS;
    });
}

__attribute__((visibility("default"))) RESPONSECODE IFDHCreateChannel(DWORD, DWORD Channel)
{
    logLine(PCSC_LOG_ERROR, "channel " + std::to_string(Channel) +
                                ": the reader needs DEVICENAME PATH:CLASS-ID in its reader.conf entry");
    return IFD_COMMUNICATION_ERROR;
}

__attribute__((visibility("default"))) RESPONSECODE IFDHCloseChannel(DWORD Lun)
{
    return guarded("IFDHCloseChannel", [&]() -> RESPONSECODE {
        if (!channelOf(Lun))
            return IFD_NO_SUCH_DEVICE;
        closeChannel("channel closed");
        return IFD_SUCCESS;
    });
}

__attribute__((visibility("default"))) RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length,
                                                                         PUCHAR Value)
{
    return guarded("IFDHGetCapabilities", [&]() -> RESPONSECODE {
        if (Length == nullptr || (Value == nullptr && *Length > 0))
            return IFD_COMMUNICATION_ERROR;
        const auto channel = channelOf(Lun);
        if (!channel)
            return IFD_NO_SUCH_DEVICE;
        switch (Tag)
        {
        case TAG_IFD_SIMULTANEOUS_ACCESS: // readers this library serves at once
        case TAG_IFD_SLOTS_NUMBER:
            return putByte(Length, Value, 1);
        case TAG_IFD_THREAD_SAFE: // the host dispatches in parallel, the driver locks what it shares
            return putByte(Length, Value, 1);
        case TAG_IFD_SLOT_THREAD_SAFE:
            return putByte(Length, Value, 0);
        case TAG_IFD_POLLING_THREAD_KILLABLE: // the wait ends through TAG_IFD_STOP_POLLING_THREAD
            return putByte(Length, Value, 0);
        case TAG_IFD_POLLING_THREAD_WITH_TIMEOUT:
            return putFunction(Length, Value, &waitForPresenceChange);
        case TAG_IFD_STOP_POLLING_THREAD:
            return putFunction(Length, Value, &stopPresenceWait);
        default:
            break;
        }
        // Everything else is one of the reader's attributes; the ATR's tag is
        // the low half of SCARD_ATTR_ATR_STRING.
        const std::uint32_t id = Tag == TAG_IFD_ATR ? SCARD_ATTR_ATR_STRING : static_cast<std::uint32_t>(Tag);
        std::vector<std::uint8_t> value;
        const Outcome outcome = channel->getAttribute(id, *Length, value);
        if (outcome != Outcome::Success)
        {
            // An attribute the driver does not serve keeps the caller's
            // length: pcscd answers the reader's names itself then, and
            // compares their length with the one it gave.
            if (outcome != Outcome::TagUnknown && outcome != Outcome::InsufficientBuffer)
                *Length = 0;
            return toResponseCode(outcome);
        }
        if (!value.empty())
            std::memcpy(Value, value.data(), value.size());
        *Length = value.size();
        return IFD_SUCCESS;
    });
}

__attribute__((visibility("default"))) RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length,
                                                                         PUCHAR Value)
{
    return guarded("IFDHSetCapabilities", [&]() -> RESPONSECODE {
        const auto channel = channelOf(Lun);
        if (!channel)
            return IFD_NO_SUCH_DEVICE;
        if (Value == nullptr && Length > 0)
            return IFD_ERROR_SET_FAILURE;
        return toResponseCode(channel->setAttribute(static_cast<std::uint32_t>(Tag), Value, Length));
    });
}

__attribute__((visibility("default"))) RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR,
                                                                               UCHAR, UCHAR, UCHAR)
{
    // The card's transmission parameters are fixed; only the protocol is chosen.
    return guarded("IFDHSetProtocolParameters", [&]() -> RESPONSECODE {
        const auto channel = channelOf(Lun);
        if (!channel)
            return IFD_NO_SUCH_DEVICE;
        return toResponseCode(channel->setProtocol(static_cast<std::uint32_t>(Protocol)));
    });
}

__attribute__((visibility("default"))) RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr,
                                                                  PDWORD AtrLength)
{
    return guarded("IFDHPowerICC", [&]() -> RESPONSECODE {
        if (AtrLength == nullptr)
            return IFD_COMMUNICATION_ERROR;
        const DWORD capacity = Atr != nullptr ? std::min<DWORD>(*AtrLength, MAX_ATR_SIZE) : 0;
        *AtrLength = 0;
        const auto channel = channelOf(Lun);
        if (!channel)
            return IFD_NO_SUCH_DEVICE;
        ReaderChannel::PowerAction action;
        switch (Action)
        {
        case IFD_POWER_UP:
            action = ReaderChannel::PowerAction::Up;
            break;
        case IFD_POWER_DOWN:
            action = ReaderChannel::PowerAction::Down;
            break;
        case IFD_RESET:
            action = ReaderChannel::PowerAction::Reset;
            break;
        default:
            return IFD_NOT_SUPPORTED;
        }
        std::vector<std::uint8_t> atr;
        const Outcome outcome = channel->power(action, capacity, atr);
        if (outcome != Outcome::Success)
            return toResponseCode(outcome);
        if (action != ReaderChannel::PowerAction::Down)
            registerExitHandler(ExitHandlerPoint::CardFirstPowered);
        if (!atr.empty())
            std::memcpy(Atr, atr.data(), atr.size());
        *AtrLength = atr.size();
        return IFD_SUCCESS;
    });
}

__attribute__((visibility("default"))) RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci,
                                                                       PUCHAR TxBuffer, DWORD TxLength,
                                                                       PUCHAR RxBuffer, PDWORD RxLength,
                                                                       PSCARD_IO_HEADER RecvPci)
{
    return guarded("IFDHTransmitToICC", [&]() -> RESPONSECODE {
        if (RxLength == nullptr)
            return IFD_COMMUNICATION_ERROR;
        const DWORD capacity = RxBuffer != nullptr ? *RxLength : 0;
        *RxLength = 0;
        if (TxBuffer == nullptr && TxLength > 0)
            return IFD_COMMUNICATION_ERROR;
        const auto channel = channelOf(Lun);
        if (!channel)
            return IFD_NO_SUCH_DEVICE;
        std::vector<std::uint8_t> response;
        const Outcome outcome = channel->transmit(static_cast<std::uint32_t>(SendPci.Protocol), TxBuffer,
                                                  TxLength, capacity, response);
        if (outcome != Outcome::Success)
            return toResponseCode(outcome);
        if (!response.empty())
            std::memcpy(RxBuffer, response.data(), response.size());
        *RxLength = response.size();
        if (RecvPci != nullptr)
        {
            RecvPci->Protocol = SendPci.Protocol;
            RecvPci->Length = 0;
        }
        return IFD_SUCCESS;
    });
}

__attribute__((visibility("default"))) RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer,
                                                                 DWORD TxLength, PUCHAR RxBuffer, DWORD RxLength,
                                                                 LPDWORD pdwBytesReturned)
{
    return guarded("IFDHControl", [&]() -> RESPONSECODE {
        if (pdwBytesReturned != nullptr)
            *pdwBytesReturned = 0;
        if (TxBuffer == nullptr && TxLength > 0)
            return IFD_COMMUNICATION_ERROR;
        const auto channel = channelOf(Lun);
        if (!channel)
            return IFD_NO_SUCH_DEVICE;
        std::vector<std::uint8_t> output;
        const Outcome outcome =
            channel->control(static_cast<std::uint32_t>(dwControlCode), TxBuffer, TxLength,
                             RxBuffer != nullptr ? RxLength : 0, output);
        if (outcome != Outcome::Success)
            return toResponseCode(outcome);
        if (!output.empty())
            std::memcpy(RxBuffer, output.data(), output.size());
        if (pdwBytesReturned != nullptr)
            *pdwBytesReturned = output.size();
        return IFD_SUCCESS;
    });
}

__attribute__((visibility("default"))) RESPONSECODE IFDHICCPresence(DWORD Lun)
{
    return guarded("IFDHICCPresence", [&]() -> RESPONSECODE {
        const auto channel = channelOf(Lun);
        if (!channel)
            return IFD_NO_SUCH_DEVICE;
        return toResponseCode(channel->presence());
    });
}

} // extern "C"
