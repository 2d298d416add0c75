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

// Each returns pcsc-lite's result code, cut to 32 bits.
std::int32_t establishContext(std::uint32_t scope, Context& context);
std::int32_t releaseContext(Context context);
std::int32_t cancel(Context context);
/// The names of the readers there are; none is a success with an empty list.
std::int32_t listReaders(Context context, std::vector<std::string>& names);
std::int32_t getStatusChange(Context context, std::uint32_t timeout, std::vector<ReaderState>& states);

} // namespace platform::tray::pcsclite
