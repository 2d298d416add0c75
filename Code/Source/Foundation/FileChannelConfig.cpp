#include <kestrova/Logger.h>

#include <platform/Win32Thread.h>

#include <Poco/Path.h>

#include <cstdio>

namespace kestrova {

Logger::FileChannelConfig::FileChannelConfig()
    : FileChannelConfig(DEFAULT_TIMES, DEFAULT_PATH, false)
{
}

Logger::FileChannelConfig::FileChannelConfig(const std::string& times, const std::string& path,
                                             bool appendPid)
    : mTimes(times)
    , mPath(path)
    , mAppendPid(appendPid)
    , mRotation(DEFAULT_ROTATION)
    , mArchive(DEFAULT_ARCHIVE)
    , mPurgeCount(DEFAULT_PURGE_COUNT)
{
}

Logger::FileChannelConfig::~FileChannelConfig() = default;

std::string Logger::FileChannelConfig::getPath() const
{
    std::string path = mPath;
    if (mAppendPid)
    {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "-pid_0x%016llX",
                      static_cast<unsigned long long>(GetCurrentProcessId()));
        // Only a '.' in the file name starts an extension; one in a
        // directory name ("logs.d/driver") does not.
        const std::size_t separator = path.find_last_of("/\\");
        const std::size_t nameStart = separator == std::string::npos ? 0 : separator + 1;
        const std::size_t dot = path.rfind('.');
        if (dot != std::string::npos && dot >= nameStart)
            path.insert(dot, suffix);
        else
            path += suffix;
    }
    return Poco::Path(path).toString();
}

} // namespace kestrova
