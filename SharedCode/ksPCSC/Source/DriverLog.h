#pragma once

#include <kestrova/Logger.h>
#include <kestrova/SourceLocation.h>

#include <cstdint>
#include <exception>
#include <string>

namespace kestrova::windows::pcsc {

/// The one logger name of the driver's classes.
inline constexpr const char* DRIVER_LOGGER_NAME = "kestrova.pcsc.QZ";

/// For catch blocks and clean-up: a failing log output must not add a second
/// failure to the one being handled, so the line is dropped instead.
void logQuietly(const Logger& logger, const SourceLocation& where, const std::string& text,
                int priority) noexcept;

/// "kestrova::Exception: 'text'", "std::exception: 'text'" or "unknown
/// exception", for a log line. A null pointer counts as unknown.
std::string exceptionText(const std::exception_ptr& failure);
/// exceptionText() of the exception being handled; call only inside a catch
/// block.
std::string currentExceptionText();

/// Upper-case hexadecimal without prefix or leading zeros, as every number
/// in the log.
std::string hex(std::uint32_t value);

/// The drive's letter alone ('A' + index), as the log names a drive.
std::string driveLetter(std::uint32_t driveIndex);

} // namespace kestrova::windows::pcsc
