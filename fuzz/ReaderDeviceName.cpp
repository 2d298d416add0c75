// The reader's DEVICENAME from a reader.conf entry, "PATH:CLASS-ID": any
// text is read or refused with std::invalid_argument, and what is read is
// the text's own path and class id.

#include <pcscbridge/ReaderChannel.h>

#include <host/DriverHost.h>

#include <platform/Com.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string deviceName(reinterpret_cast<const char*>(data), size);
    platform::host::HostOptions options;
    try
    {
        options = platform::pcscbridge::ReaderChannel::parseDeviceName(deviceName);
    }
    catch (const std::invalid_argument&)
    {
        return 0;
    }
    // Read back: the path, ':' and the class id make up the unquoted text.
    std::string text = deviceName;
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    const std::string classId = text.substr(options.libraryPath.size() + 1);
    const auto clsid = platform::guidFromString(classId);
    if (options.libraryPath.empty() || text.compare(0, options.libraryPath.size(), options.libraryPath) != 0 ||
        text[options.libraryPath.size()] != ':' || !clsid || !(*clsid == options.driverClass) ||
        options.classObject != nullptr)
        std::abort();
    return 0;
}
