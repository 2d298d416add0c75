#pragma once

#include <exception>
#include <string>

namespace kestrova::detail {

/// The text of the exception being handled, for a log line. Call it only
/// inside a catch block.
inline std::string currentExceptionText()
{
    try
    {
        throw;
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        return "unknown exception";
    }
}

} // namespace kestrova::detail
