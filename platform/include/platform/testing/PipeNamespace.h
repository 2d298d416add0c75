#pragma once

// Test control: a private set of pipe names for one test.

#include <string>
#include <vector>

namespace platform::testing {

/// Replaces the prefix of the pipes' socket names for the whole process;
/// an empty prefix returns to KESTROVA_PIPE_PREFIX or the default.
void setPipeNamePrefix(const std::string& prefix);

/// While it lives, every pipe of the process gets a socket-name prefix of its
/// own ("kstest.<process id>.<n>/"), so that tests that run at once never
/// meet each other's pipes. The destructor returns to KESTROVA_PIPE_PREFIX or
/// the default. Give prefix() to a child program as KESTROVA_PIPE_PREFIX.
class PipeNamespace
{
public:
    PipeNamespace();
    ~PipeNamespace();
    PipeNamespace(const PipeNamespace&) = delete;
    PipeNamespace& operator=(const PipeNamespace&) = delete;

    const std::string& prefix() const { return mPrefix; }
    /// The abstract socket names under the prefix that are bound on this
    /// machine now (without the prefix), as the kernel lists them.
    std::vector<std::string> boundSockets() const;

private:
    std::string mPrefix;
};

} // namespace platform::testing
