#include <kestrova/SourceLocation.h>

#include <cstring>

namespace kestrova {

std::string SourceLocation::text() const
{
    const char* base = file;
    if (const char* slash = std::strrchr(file, '/'))
        base = slash + 1;
    else if (const char* backslash = std::strrchr(file, '\\'))
        base = backslash + 1;
    return std::string(base) + "(" + std::to_string(line) + ")";
}

} // namespace kestrova
