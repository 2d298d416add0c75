#pragma once

// The calls into pcsc-lite's client library, in types of their own, so that
// its header (with a DWORD of another size) meets none of ours.

#include <cstdint>
#include <string>
#include <vector>

namespace platform::tray::pcsclite {

using Context = std::intptr_t;

/// pcsc-lite's notification pseudo-reader: its state changes when a reader
/// comes or goes.
extern const char* const PNP_NOTIFICATION;

struct ReaderState
{
    std::string name;
    std::uint32_t currentState = 0;
    std::uint32_t eventState = 0;
    std::vector<std::uint8_t> atr;
};

/// The calls, each returning pcsc-lite's result code cut to 32 bits. Tests
/// put a scripted daemon behind them.
class Calls
{
public:
    virtual ~Calls() = default;

    virtual std::int32_t establishContext(std::uint32_t scope, Context& context) = 0;
    virtual std::int32_t releaseContext(Context context) = 0;
    virtual std::int32_t cancel(Context context) = 0;
    /// The names of the readers there are; none is a success with an empty list.
    virtual std::int32_t listReaders(Context context, std::vector<std::string>& names) = 0;
    /// eventState and atr are set only on success.
    virtual std::int32_t getStatusChange(Context context, std::uint32_t timeout,
                                         std::vector<ReaderState>& states) = 0;
};

/// The calls of the client library, which reach the daemon.
Calls& libraryCalls();

} // namespace platform::tray::pcsclite
