#include "DriverLog.h"

#include <kestrova/Exception.h>

#include <cstdio>

namespace kestrova::windows::pcsc {

void logQuietly(const Logger& logger, const SourceLocation& where, const std::string& text,
                int priority) noexcept
{
    try
    {
        logger.log(where, text, priority);
    }
    catch (...)
    {
        // Nothing is left to report it to.
    }
}

std::string exceptionText(const std::exception_ptr& failure)
{
    if (!failure)
        return "unknown exception";
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const kestrova::Exception& e)
    {
        return std::string("kestrova::Exception: '") + e.what() + "'";
    }
    catch (const std::exception& e)
    {
        return std::string("std::exception: '") + e.what() + "'";
    }
    catch (...)
    {
        return "unknown exception";
    }
}

std::string currentExceptionText()
{
    return exceptionText(std::current_exception());
}

std::string hex(std::uint32_t value)
{
    char text[9];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
    return text;
}

std::string driveLetter(std::uint32_t driveIndex)
{
    return std::string(1, static_cast<char>('A' + driveIndex));
}

} // namespace kestrova::windows::pcsc
