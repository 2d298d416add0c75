#pragma once

// The mount table of this process's view, for tests that mount and unmount.

#include <fstream>
#include <sstream>
#include <string>

/// Whether anything is mounted at the path or below it in this process's view.
inline bool isMountedAtOrBelow(const std::string& path)
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line))
    {
        // 36 35 98:0 /root /mount/point options ... : the fifth field.
        std::istringstream fields(line);
        std::string field, mountPoint;
        for (int i = 0; i < 5 && fields >> field; ++i)
            mountPoint = field;
        if (mountPoint == path || mountPoint.rfind(path + "/", 0) == 0)
            return true;
    }
    return false;
}
