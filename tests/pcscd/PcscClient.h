#pragma once

// A client of pcsc-lite's daemon in types of its own: pcsc-lite's DWORD is
// not the platform's, so tests and benchmarks that also use the product
// include this header, never pcsc-lite's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pcscd_testing {

using Bytes = std::vector<std::uint8_t>;

/// One application's context with the daemon and at most one card handle.
/// Every call returns pcsc-lite's result code (0 for success) cut to 32
/// bits. Not thread-safe, except cancel().
class PcscClient
{
public:
    /// Establishes the context; std::runtime_error with the code when the
    /// daemon cannot be reached.
    PcscClient();
    /// Disconnects (leaving the card as it is) and releases the context.
    ~PcscClient();
    PcscClient(const PcscClient&) = delete;
    PcscClient& operator=(const PcscClient&) = delete;

    std::vector<std::string> readers();

    /// Waits until the reader shows a card (present) or none; false when
    /// the cap passed first.
    bool waitForCard(const std::string& reader, bool present, std::chrono::milliseconds cap);
    /// One SCardGetStatusChange on the reader, from the state the caller
    /// knows (pcsc-lite's SCARD_STATE_* bits) until it changes or the
    /// timeout passes; eventState gets the new state.
    std::int32_t waitForChange(const std::string& reader, std::uint32_t currentState,
                               std::chrono::milliseconds timeout, std::uint32_t& eventState);
    /// Ends a waitForChange running on another thread.
    std::int32_t cancel();

    /// SCardConnect with the given share mode and protocols (pcsc-lite's
    /// values; shared and T=1 by default).
    std::int32_t connect(const std::string& reader, std::uint32_t shareMode = 2, std::uint32_t protocols = 2);
    std::uint32_t activeProtocol() const { return mProtocol; }
    /// SCardStatus: the card's answer to reset and the reader's state bits.
    std::int32_t status(Bytes& atr, std::uint32_t& state);
    /// SCardTransmit under the active protocol.
    std::int32_t transmit(const Bytes& apdu, Bytes& response);
    std::int32_t disconnect(std::uint32_t disposition = 0);
    /// SCardGetAttrib of the attribute (pcsc-lite's id) into a buffer of
    /// the capacity (at least one byte); value gets what came back.
    std::int32_t getAttribute(std::uint32_t id, std::size_t capacity, Bytes& value);

private:
    std::intptr_t mContext = 0;
    std::intptr_t mCard = 0;
    bool mConnected = false;
    std::uint32_t mProtocol = 0;
};

/// pcsc-lite's text for a result code.
std::string resultText(std::int32_t code);

} // namespace pcscd_testing
