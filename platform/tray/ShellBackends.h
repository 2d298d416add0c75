#pragma once

#include <platform/ShellBackend.h>

namespace platform::tray {

/// The back end that was set, else the one chosen at the first call.
ShellBackend& shellBackend();

} // namespace platform::tray
