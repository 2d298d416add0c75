#pragma once

// One reader of pcsc-lite's daemon, served by a reader driver library that
// runs in the driver host. This header uses no type of pcsc-lite's and none
// of the platform's, so that the IFD handler, whose DWORD is pcsc-lite's,
// can include it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::host {
struct HostOptions;
}

namespace platform::pcscbridge {

/// The reader of one driver library: start() runs the library in a driver
/// host and reads the reader's name from its attributes; each operation
/// then sends the I/O control requests that the platform's smart card
/// service sends for it and waits for their completion; close() runs the
/// driver's removal and de-initialisation. Thread-safe: pcsc-lite calls the
/// presence wait on one thread while its clients' calls come on others.
/// A closed channel answers every call with NoSuchDevice.
class ReaderChannel
{
public:
    /// What a call came to; the IFD handler turns it into pcsc-lite's code.
    enum class Outcome
    {
        Success,
        CardPresent,
        CardAbsent,
        TagUnknown,           // the driver does not serve the attribute
        SetFailure,           // the driver refused the attribute's value
        NotSupported,         // the control code or action is not served
        ProtocolNotSupported,
        PowerActionFailed,    // no card to power, or it did not answer
        InsufficientBuffer,   // the answer does not fit the caller's buffer
        CommunicationError,   // the request failed on the way to the card
        NoSuchDevice,         // the channel is closed
    };

    enum class PowerAction
    {
        Up,    // cold reset: connects to the card and reads its answer to reset
        Down,
        Reset, // warm reset; powers the card up when it is not powered
    };

    /// Reads the reader's DEVICENAME: "PATH:CLASS-ID", the driver library
    /// and its driver object's class id (braces optional), the whole in
    /// double quotes when the path needs them. std::invalid_argument with
    /// the reason for any other text.
    static platform::host::HostOptions parseDeviceName(const std::string& deviceName);

    /// Starts the driver and reads the reader's name. std::runtime_error,
    /// saying why, when the driver cannot be started or does not name its
    /// reader; nothing is left running then.
    static std::unique_ptr<ReaderChannel> start(const platform::host::HostOptions& options);
    /// start() of the driver that the DEVICENAME names; also
    /// std::runtime_error for a DEVICENAME that cannot be read.
    static std::unique_ptr<ReaderChannel> start(const std::string& deviceName);

    /// Closes the channel when that was not done.
    ~ReaderChannel();
    ReaderChannel(const ReaderChannel&) = delete;
    ReaderChannel& operator=(const ReaderChannel&) = delete;

    /// Vendor name, IFD type and device unit, joined by blanks, as the
    /// driver's attributes give them: "kestrova Tessaline 0001 0".
    const std::string& readerName() const;

    /// CardPresent or CardAbsent, from the reader's state.
    Outcome presence();

    /// Blocks until the card comes or goes, at most timeout, or until
    /// wake(): a parked IS_PRESENT while no card is known, else a parked
    /// IS_ABSENT, cancelled when the wait ends without it. Success also
    /// when the time ran out or the wait was woken.
    Outcome waitForChange(std::chrono::milliseconds timeout);
    /// Ends the running presence wait at once; without one, the next wait
    /// returns at once.
    void wake();

    /// The answer to reset goes to atr (Up and Reset) when it fits
    /// capacity bytes; atr is emptied on every failure and by Down.
    Outcome power(PowerAction action, std::size_t capacity, std::vector<std::uint8_t>& atr);

    /// protocols: the mask of pcsc-lite's and the platform's SCARD_PROTOCOL_*
    /// bits (T=1 is 2).
    Outcome setProtocol(std::uint32_t protocols);

    /// Sends one APDU. protocolNumber is pcsc-lite's number of the protocol
    /// (1 for T=1). The response APDU goes to response when it fits capacity
    /// bytes; response is emptied on every failure.
    Outcome transmit(std::uint32_t protocolNumber, const std::uint8_t* apdu, std::size_t length,
                     std::size_t capacity, std::vector<std::uint8_t>& response);

    /// A reader attribute (SCARD_ATTR_* id) whose value fits capacity bytes.
    Outcome getAttribute(std::uint32_t id, std::size_t capacity, std::vector<std::uint8_t>& value);
    Outcome setAttribute(std::uint32_t id, const std::uint8_t* value, std::size_t length);

    /// A control code of the driver's own. The smart card reader codes are
    /// the service's: this channel sends them itself, so they are refused
    /// here (NotSupported) and a client can neither take the presence wait's
    /// place nor power the card behind the service's back.
    Outcome control(std::uint32_t code, const std::uint8_t* input, std::size_t length,
                    std::size_t capacity, std::vector<std::uint8_t>& output);

    /// Ends the presence wait, powers the card down (the connection to it
    /// closes and its exchange file goes), then runs the driver's removal and
    /// de-initialisation and unloads the library. Returns the problems the
    /// host found (driver errors, requests left, references left); empty
    /// for a clean run and for a channel that was closed before.
    std::vector<std::string> close();

private:
    struct Impl;
    explicit ReaderChannel(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> mImpl;
};

} // namespace platform::pcscbridge
