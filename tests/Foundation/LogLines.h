#pragma once

// Looking for one logged text at one priority in a LogCapture, whatever the
// trace indentation in front of the text.

#include "support/LogCapture.h"

#include <string>

namespace testing_logs {

/// True when a line has the priority (as named in the line: "Debug",
/// "Trace", ...) and the text. The text may be indented.
inline bool loggedAt(const LogCapture& capture, const std::string& priority, const std::string& text)
{
    std::string field = priority;
    field.resize(11, ' ');
    field += ", ";
    for (const std::string& line : capture.lines())
    {
        const std::size_t at = line.find(field);
        if (at == std::string::npos)
            continue;
        const std::size_t textAt = line.find_first_not_of(' ', at + field.size());
        if (textAt != std::string::npos && line.compare(textAt, text.size(), text) == 0)
            return true;
    }
    return false;
}

} // namespace testing_logs
