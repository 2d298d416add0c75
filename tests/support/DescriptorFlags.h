#pragma once

// What the kernel says about this process's descriptors: how many are
// open, and whether the file layer really asked for written-through,
// unbuffered I/O on the one behind a file handle.

#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace descriptors {

/// The number of descriptors open in this process right now.
inline std::size_t openDescriptorCount()
{
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd"))
    {
        while (::readdir(dir) != nullptr)
            ++count;
        ::closedir(dir);
    }
    return count;
}

/// The open flags of this process's descriptor of a host file, from
/// /proc/self/fdinfo; -1 when no descriptor is open on it.
inline long openFlagsOf(const std::string& hostPath)
{
    char canonical[PATH_MAX] = {};
    if (::realpath(hostPath.c_str(), canonical) == nullptr)
        return -1;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr)
        return -1;
    long flags = -1;
    while (const dirent* entry = ::readdir(fds))
    {
        char target[PATH_MAX] = {};
        const std::string fd = entry->d_name;
        if (::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1) <= 0 ||
            std::strcmp(canonical, target) != 0)
            continue;
        std::ifstream info("/proc/self/fdinfo/" + fd);
        for (std::string field; info >> field;)
            if (field == "flags:")
                info >> std::oct >> flags;
        break;
    }
    ::closedir(fds);
    return flags;
}

/// Whether the file system of a directory takes direct I/O at all; some
/// refuse it, and the file layer then falls back to written-through I/O.
inline bool takesDirectIo(const std::string& directory)
{
    const std::string probe = directory + "/direct.probe";
    const int fd = ::open(probe.c_str(), O_CREAT | O_RDWR | O_DIRECT, 0600);
    if (fd >= 0)
        ::close(fd);
    ::unlink(probe.c_str());
    return fd >= 0;
}

} // namespace descriptors
