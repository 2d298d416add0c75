#pragma once

// Test control: a directory of its own in the temporary folder.

#include <string>

namespace platform::testing {

/// A fresh, empty directory in the temporary folder, made under a name that
/// no other directory has (a name that only counts up from the process id
/// meets what a killed test left behind, once the id comes round again).
/// The destructor removes it with all it holds. std::runtime_error when it
/// cannot be made.
class TemporaryDirectory
{
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

} // namespace platform::testing
