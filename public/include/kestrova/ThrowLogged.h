#pragma once

#include <kestrova/Logger.h>

#include <string>

namespace kestrova {

/// How the class name stands in the log line of a throw.
enum class ClassName { BARE, QUALIFIED };

/// Logs "ClassName: text" on the logger when it admits the priority, then
/// throws E(text). The throw happens even when the log line fails.
template <typename E>
[[noreturn]] void throwLogged(const Logger& logger, const SourceLocation& where,
                              const std::string& text, int priority = PRIO_DEBUG,
                              ClassName naming = ClassName::BARE)
{
    try
    {
        if (logger.is(priority))
            logger.log(where,
                       std::string(naming == ClassName::QUALIFIED ? "kestrova::" : "") + E::name()
                           + ": " + text,
                       priority);
    }
    catch (...)
    {
        // A failing log output must not replace the failure being reported.
    }
    throw E(text);
}

} // namespace kestrova
