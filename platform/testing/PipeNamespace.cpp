#include <platform/testing/PipeNamespace.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace platform::testing {

namespace {
std::atomic<unsigned> gNamespaces{0};
}

PipeNamespace::PipeNamespace()
    : mPrefix("kstest." + std::to_string(::getpid()) + "." + std::to_string(++gNamespaces) + "/")
{
    setPipeNamePrefix(mPrefix);
}

PipeNamespace::~PipeNamespace()
{
    setPipeNamePrefix("");
}

std::vector<std::string> PipeNamespace::boundSockets() const
{
    // One socket a line; the last field is the name, "@" first for an
    // abstract one.
    std::vector<std::string> names;
    std::ifstream table("/proc/net/unix");
    std::string line;
    const std::string marker = "@" + mPrefix;
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string field;
        std::string last;
        while (fields >> field)
            last = field;
        if (last.compare(0, marker.size(), marker) == 0)
            names.push_back(last.substr(marker.size()));
    }
    return names;
}

} // namespace platform::testing
