#include <pcscbridge/ReaderChannel.h>

#include <host/DriverHost.h>

#include <platform/Com.h>
#include <platform/NtStatus.h>
#include <platform/SmartcardIoctl.h>
#include <platform/Win32Error.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace platform::pcscbridge {

namespace {

using Bytes = std::vector<BYTE>;
using Outcome = ReaderChannel::Outcome;
using umdf::RequestResult;

// Room for any attribute the driver reads out: the answer to reset has at
// most 33 bytes, the name texts are short. A caller's smaller buffer is
// checked against the whole value, so a value never comes back cut.
constexpr SIZE_T ATTRIBUTE_QUERY_SIZE = 256;

// How long a presence wait gives the driver to complete the request it
// cancelled; the driver completes a cancelled request at once.
constexpr auto CANCEL_CAP = std::chrono::seconds(10);

// The SCARD_IO_REQUEST header in front of the APDU and of the response.
constexpr SIZE_T IO_HEADER_SIZE = sizeof(SCARD_IO_REQUEST);

constexpr HRESULT NOT_SUPPORTED = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
constexpr HRESULT INSUFFICIENT_BUFFER = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
constexpr HRESULT CANCELLED = HRESULT_FROM_WIN32(ERROR_CANCELLED);
constexpr HRESULT NO_MEDIA = static_cast<HRESULT>(STATUS_NO_MEDIA);

void appendLe32(Bytes& bytes, ULONG value)
{
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<BYTE>(value >> shift));
}

Bytes le32(ULONG value)
{
    Bytes bytes;
    appendLe32(bytes, value);
    return bytes;
}

std::optional<ULONG> readLe32(const RequestResult& result)
{
    if (result.output.size() < 4)
        return std::nullopt;
    return static_cast<ULONG>(result.output[0]) | static_cast<ULONG>(result.output[1]) << 8 |
           static_cast<ULONG>(result.output[2]) << 16 | static_cast<ULONG>(result.output[3]) << 24;
}

/// pcsc-lite numbers the protocols in a transmit's header (T=0 is 0, T=1 is
/// 1); the request header carries the protocol's bit (SCARD_PROTOCOL_T1 is
/// 2). Larger values are passed on as they are: the driver refuses every
/// protocol but T=1 either way.
ULONG protocolBit(std::uint32_t protocolNumber)
{
    return protocolNumber < 16 ? ULONG{1} << protocolNumber : protocolNumber;
}

std::string hex(HRESULT value)
{
    return umdf::hresultText(value);
}

/// Blocks the asynchronous signals in the calling thread while it lives.
/// The driver runs as a guest in the daemon's process: the threads that the
/// host and the driver start meanwhile inherit the mask, so that a signal
/// sent to the process (SIGINT, SIGTERM) reaches one of the daemon's own
/// threads, whose main loop only wakes when its wait is interrupted.
class AsyncSignalsBlocked
{
public:
    AsyncSignalsBlocked()
    {
        sigset_t blocked;
        sigfillset(&blocked);
        for (int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
            sigdelset(&blocked, synchronous);
        pthread_sigmask(SIG_BLOCK, &blocked, &mPrevious);
    }
    ~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &mPrevious, nullptr); }
    AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
    AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

private:
    sigset_t mPrevious;
};

/// sendIoControl, which dispatches the request on a thread of its own.
host::IoControl send(host::DriverHost& host, ULONG code, Bytes input, SIZE_T outputSize)
{
    AsyncSignalsBlocked blocked;
    return host.sendIoControl(code, std::move(input), outputSize);
}

} // namespace

struct ReaderChannel::Impl
{
    explicit Impl(const host::HostOptions& options) : host(options) {}

    /// Sends the request and waits for its completion, which the host
    /// brings about at the latest when it stops. nullopt when the host
    /// takes no requests (it was stopped).
    std::optional<RequestResult> call(ULONG code, Bytes input, SIZE_T outputSize)
    {
        std::optional<host::IoControl> request;
        try
        {
            request = send(host, code, std::move(input), outputSize);
        }
        catch (const std::logic_error&)
        {
            return std::nullopt;
        }
        for (;;)
        {
            if (auto result = request->wait(std::chrono::hours(1)))
                return result;
        }
    }

    bool isClosed()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return closed;
    }

    /// The text up to its terminating zero; nullopt when the request failed.
    std::optional<std::string> textAttribute(ULONG id, std::string& failure)
    {
        const auto result = call(IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(id), ATTRIBUTE_QUERY_SIZE);
        if (!result || result->status != S_OK)
        {
            failure = "attribute " + hex(static_cast<HRESULT>(id)) + " failed" +
                      (result ? " with " + hex(result->status) : std::string());
            return std::nullopt;
        }
        const auto end = std::find(result->output.begin(), result->output.end(), BYTE{0});
        return std::string(result->output.begin(), end);
    }

    std::optional<ULONG> numberAttribute(ULONG id, std::string& failure)
    {
        const auto result = call(IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(id), 4);
        const auto value = result && result->status == S_OK ? readLe32(*result) : std::nullopt;
        if (!value)
            failure = "attribute " + hex(static_cast<HRESULT>(id)) + " failed" +
                      (result ? " with " + hex(result->status) : std::string());
        return value;
    }

    Outcome powerUp(SIZE_T capacity, std::vector<std::uint8_t>& atr)
    {
        const auto result = call(IOCTL_SMARTCARD_POWER, le32(SCARD_COLD_RESET), capacity);
        if (!result)
            return Outcome::NoSuchDevice;
        if (result->status != S_OK)
            return Outcome::PowerActionFailed;
        atr.assign(result->output.begin(), result->output.end());
        return Outcome::Success;
    }

    host::DriverHost host;
    std::string readerName;

    std::mutex closing; // held by a whole close(), so that a second one waits for the first
    std::mutex mutex;   // guards what follows
    bool closed = false;
    bool wakePending = false;                     // wake() came while no wait ran
    std::optional<host::IoControl> presenceWait;  // the parked request of the running wait
    std::optional<bool> cardPresent;              // the driver's last word, none when unsure
};

host::HostOptions ReaderChannel::parseDeviceName(const std::string& deviceName)
{
    std::string text = deviceName;
    // pcsc-lite hands a quoted value over with its quotes.
    const bool quoted = !text.empty() && text.front() == '"';
    if (quoted && text.size() >= 2 && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || (quoted && text.front() == '"'))
        throw std::invalid_argument("DEVICENAME \"" + deviceName +
                                    "\" is not PATH:CLASS-ID (the driver library and its class id)");
    const auto clsid = guidFromString(text.substr(colon + 1));
    if (!clsid)
        throw std::invalid_argument("DEVICENAME \"" + deviceName + "\" names no class id after the last ':'");
    host::HostOptions options;
    options.libraryPath = text.substr(0, colon);
    options.driverClass = *clsid;
    return options;
}

std::unique_ptr<ReaderChannel> ReaderChannel::start(const std::string& deviceName)
{
    try
    {
        return start(parseDeviceName(deviceName));
    }
    catch (const std::invalid_argument& e)
    {
        throw std::runtime_error(e.what());
    }
}

std::unique_ptr<ReaderChannel> ReaderChannel::start(const host::HostOptions& options)
{
    auto impl = std::make_unique<Impl>(options);
    try
    {
        AsyncSignalsBlocked blocked; // the driver starts its threads here
        impl->host.start();
    }
    catch (const std::exception& e)
    {
        throw std::runtime_error(e.what());
    }

    // The platform names a reader after its vendor, its type and its unit.
    std::string failure;
    const auto vendor = impl->textAttribute(SCARD_ATTR_VENDOR_NAME, failure);
    const auto type = vendor ? impl->textAttribute(SCARD_ATTR_VENDOR_IFD_TYPE, failure) : std::nullopt;
    const auto unit = type ? impl->numberAttribute(SCARD_ATTR_DEVICE_UNIT, failure) : std::nullopt;
    if (!unit)
    {
        std::string message = "the driver does not name its reader: " + failure;
        for (const auto& problem : impl->host.stop())
            message += "; " + problem;
        throw std::runtime_error(message);
    }
    impl->readerName = *vendor + " " + *type + " " + std::to_string(*unit);
    return std::unique_ptr<ReaderChannel>(new ReaderChannel(std::move(impl)));
}

ReaderChannel::ReaderChannel(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

ReaderChannel::~ReaderChannel()
{
    // A caller that wanted the findings closed the channel itself.
    close();
}

const std::string& ReaderChannel::readerName() const
{
    return mImpl->readerName;
}

ReaderChannel::Outcome ReaderChannel::presence()
{
    if (mImpl->isClosed())
        return Outcome::NoSuchDevice;
    const auto result = mImpl->call(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    if (!result)
        return Outcome::NoSuchDevice;
    const auto state = result->status == S_OK ? readLe32(*result) : std::nullopt;
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    if (!state)
    {
        mImpl->cardPresent.reset();
        return Outcome::CommunicationError;
    }
    // SCARD_ABSENT, or a state with a card in it (swallowed, specific).
    mImpl->cardPresent = *state >= SCARD_PRESENT;
    return *mImpl->cardPresent ? Outcome::CardPresent : Outcome::CardAbsent;
}

ReaderChannel::Outcome ReaderChannel::waitForChange(std::chrono::milliseconds timeout)
{
    std::optional<bool> known;
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        if (mImpl->closed)
            return Outcome::NoSuchDevice;
        if (mImpl->wakePending)
        {
            mImpl->wakePending = false;
            return Outcome::Success;
        }
        known = mImpl->cardPresent;
    }
    if (!known)
    {
        const Outcome state = presence();
        if (state != Outcome::CardPresent && state != Outcome::CardAbsent)
            return state;
        known = state == Outcome::CardPresent;
    }

    // The driver completes the request at once when the card has already
    // changed, so a change between the state and the request is not lost.
    const ULONG code = *known ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT;
    std::optional<host::IoControl> request;
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        if (mImpl->closed)
            return Outcome::NoSuchDevice;
        if (mImpl->wakePending)
        {
            mImpl->wakePending = false;
            return Outcome::Success;
        }
        try
        {
            request = send(mImpl->host, code, {}, 0);
        }
        catch (const std::logic_error&)
        {
            return Outcome::NoSuchDevice;
        }
        mImpl->presenceWait = request;
    }

    auto result = request->wait(timeout);
    if (!result)
    {
        request->cancel();
        result = request->wait(CANCEL_CAP);
    }

    const bool cancelled = result && (result->status == CANCELLED ||
                                      result->status == static_cast<HRESULT>(STATUS_CANCELLED));
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    mImpl->presenceWait.reset();
    if (result && result->status == S_OK)
        mImpl->cardPresent = code == IOCTL_SMARTCARD_IS_PRESENT;
    else if (!cancelled)
        mImpl->cardPresent.reset(); // the next wait asks the reader's state first
    if (result && (result->status == S_OK || cancelled))
        return Outcome::Success;
    return mImpl->closed ? Outcome::NoSuchDevice : Outcome::CommunicationError;
}

void ReaderChannel::wake()
{
    std::optional<host::IoControl> running;
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        if (mImpl->presenceWait)
            running = mImpl->presenceWait;
        else
            mImpl->wakePending = true;
    }
    if (running)
        running->cancel();
}

ReaderChannel::Outcome ReaderChannel::power(PowerAction action, std::size_t capacity,
                                            std::vector<std::uint8_t>& atr)
{
    atr.clear();
    if (mImpl->isClosed())
        return Outcome::NoSuchDevice;
    switch (action)
    {
    case PowerAction::Down:
    {
        const auto result = mImpl->call(IOCTL_SMARTCARD_POWER, le32(SCARD_POWER_DOWN), 0);
        if (!result)
            return Outcome::NoSuchDevice;
        return result->status == S_OK ? Outcome::Success : Outcome::PowerActionFailed;
    }
    case PowerAction::Reset:
    {
        const auto result = mImpl->call(IOCTL_SMARTCARD_POWER, le32(SCARD_WARM_RESET), capacity);
        if (!result)
            return Outcome::NoSuchDevice;
        if (result->status == S_OK)
        {
            atr.assign(result->output.begin(), result->output.end());
            return Outcome::Success;
        }
        // The driver resets only a card it is connected to; one that is not
        // powered is powered up.
        if (result->status != NO_MEDIA)
            return Outcome::PowerActionFailed;
        return mImpl->powerUp(capacity, atr);
    }
    case PowerAction::Up:
        break;
    }
    return mImpl->powerUp(capacity, atr);
}

ReaderChannel::Outcome ReaderChannel::setProtocol(std::uint32_t protocols)
{
    if (mImpl->isClosed())
        return Outcome::NoSuchDevice;
    const auto result = mImpl->call(IOCTL_SMARTCARD_SET_PROTOCOL, le32(protocols), 0);
    if (!result)
        return Outcome::NoSuchDevice;
    if (result->status == S_OK)
        return Outcome::Success;
    return result->status == NOT_SUPPORTED ? Outcome::ProtocolNotSupported : Outcome::CommunicationError;
}

ReaderChannel::Outcome ReaderChannel::transmit(std::uint32_t protocolNumber, const std::uint8_t* apdu,
                                               std::size_t length, std::size_t capacity,
                                               std::vector<std::uint8_t>& response)
{
    response.clear();
    if (mImpl->isClosed())
        return Outcome::NoSuchDevice;
    // Request and output: the SCARD_IO_REQUEST header, then the APDU.
    //   0..3  dwProtocol   the protocol's bit
    //   4..7  cbPciLength  8, the header alone
    Bytes input;
    input.reserve(IO_HEADER_SIZE + length);
    appendLe32(input, protocolBit(protocolNumber));
    appendLe32(input, IO_HEADER_SIZE);
    if (length > 0)
        input.insert(input.end(), apdu, apdu + length);
    const auto result = mImpl->call(IOCTL_SMARTCARD_TRANSMIT, std::move(input), IO_HEADER_SIZE + capacity);
    if (!result)
        return Outcome::NoSuchDevice;
    if (result->status == NO_MEDIA)
        return Outcome::CardAbsent;
    if (result->status == INSUFFICIENT_BUFFER)
        return Outcome::InsufficientBuffer;
    if (result->status != S_OK || result->output.size() < IO_HEADER_SIZE)
        return Outcome::CommunicationError;
    response.assign(result->output.begin() + IO_HEADER_SIZE, result->output.end());
    return Outcome::Success;
}

ReaderChannel::Outcome ReaderChannel::getAttribute(std::uint32_t id, std::size_t capacity,
                                                   std::vector<std::uint8_t>& value)
{
    value.clear();
    if (mImpl->isClosed())
        return Outcome::NoSuchDevice;
    const auto result =
        mImpl->call(IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(id), std::max<SIZE_T>(capacity, ATTRIBUTE_QUERY_SIZE));
    if (!result)
        return Outcome::NoSuchDevice;
    if (result->status == NOT_SUPPORTED)
        return Outcome::TagUnknown;
    if (result->status == INSUFFICIENT_BUFFER)
        return Outcome::InsufficientBuffer;
    if (result->status != S_OK)
        return Outcome::CommunicationError;
    if (result->output.size() > capacity)
        return Outcome::InsufficientBuffer;
    value.assign(result->output.begin(), result->output.end());
    return Outcome::Success;
}

ReaderChannel::Outcome ReaderChannel::setAttribute(std::uint32_t id, const std::uint8_t* value,
                                                   std::size_t length)
{
    if (mImpl->isClosed())
        return Outcome::NoSuchDevice;
    // The attribute's id, then its value.
    Bytes input = le32(id);
    if (length > 0)
        input.insert(input.end(), value, value + length);
    const auto result = mImpl->call(IOCTL_SMARTCARD_SET_ATTRIBUTE, std::move(input), 0);
    if (!result)
        return Outcome::NoSuchDevice;
    if (result->status == S_OK)
        return Outcome::Success;
    return result->status == NOT_SUPPORTED ? Outcome::TagUnknown : Outcome::SetFailure;
}

ReaderChannel::Outcome ReaderChannel::control(std::uint32_t code, const std::uint8_t* input,
                                              std::size_t length, std::size_t capacity,
                                              std::vector<std::uint8_t>& output)
{
    output.clear();
    if (mImpl->isClosed())
        return Outcome::NoSuchDevice;
    if (code >> 16 == FILE_DEVICE_SMARTCARD)
        return Outcome::NotSupported;
    Bytes bytes;
    if (length > 0)
        bytes.assign(input, input + length);
    const auto result = mImpl->call(code, std::move(bytes), capacity);
    if (!result)
        return Outcome::NoSuchDevice;
    if (result->status == NOT_SUPPORTED)
        return Outcome::NotSupported;
    if (result->status == INSUFFICIENT_BUFFER)
        return Outcome::InsufficientBuffer;
    if (result->status != S_OK)
        return Outcome::CommunicationError;
    output.assign(result->output.begin(), result->output.end());
    return Outcome::Success;
}

std::vector<std::string> ReaderChannel::close()
{
    std::lock_guard<std::mutex> closing(mImpl->closing);
    std::optional<host::IoControl> running;
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        if (mImpl->closed)
            return {};
        mImpl->closed = true;
        running = mImpl->presenceWait;
    }
    if (running)
        running->cancel();
    // As the service takes the card's power before its reader goes: the
    // driver closes its connection to the card, and with it the exchange
    // file on the card. Without a connection this changes nothing, so the
    // outcome is not looked at.
    mImpl->call(IOCTL_SMARTCARD_POWER, le32(SCARD_POWER_DOWN), 0);
    return mImpl->host.stop();
}

} // namespace platform::pcscbridge
