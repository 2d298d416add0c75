// Parses arbitrary text as a log filter. The result always holds the
// configuration logger, at Information unless the text names it, and only
// non-empty names without separators, with levels 0 to 8.

#include "Configurator.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using kestrova::windows::pcsc::Configurator;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto levels = Configurator::parseLogFilter(text);
    const auto configuration = levels.find(Configurator::LOGGER_NAME);
    if (configuration == levels.end())
        std::abort();
    if (text.find(Configurator::LOGGER_NAME) == std::string::npos && configuration->second != 6)
        std::abort();
    for (const auto& [name, level] : levels)
        if (name.empty() || name.find_first_of(";:") != std::string::npos || level < 0 || level > 8)
            std::abort();
    return 0;
}
