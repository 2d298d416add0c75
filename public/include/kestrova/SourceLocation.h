#pragma once

#include <string>

namespace kestrova {

/// Where a log line comes from. Cheap to pass: the text "File.cpp(123)" is
/// made only when a line is really written.
struct SourceLocation
{
    const char* file;
    int line;

    /// The source file's base name and the line: "SdxFile.cpp(42)".
    std::string text() const;
};

} // namespace kestrova

#define KS_HERE ::kestrova::SourceLocation{__FILE__, __LINE__}
