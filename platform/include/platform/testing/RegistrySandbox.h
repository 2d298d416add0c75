#pragma once

// Test control: a registry of its own in a temporary directory.

#include <platform/testing/TemporaryDirectory.h>

#include <optional>
#include <string>

namespace platform::testing {

/// While it lives, the process's registry root is a fresh temporary directory
/// (through the root's environment variable), empty at the start. Its
/// destructor removes the directory and restores the variable. Set it up
/// before threads that read the registry start.
class RegistrySandbox
{
public:
    RegistrySandbox();
    ~RegistrySandbox();
    RegistrySandbox(const RegistrySandbox&) = delete;
    RegistrySandbox& operator=(const RegistrySandbox&) = delete;

    /// The root directory.
    const std::string& root() const { return mRoot; }
    /// The host directory of a key path, the names taken as they stand.
    std::string keyDirectory(const std::string& keyPath) const;

    /// Creates the key with every key above it.
    void createKey(const std::string& keyPath);
    /// Writes the value's file with exactly the text given; creates its key.
    void setString(const std::string& keyPath, const std::string& valueName,
                   const std::string& text);
    /// Removes the value's file; nothing when it does not exist.
    void removeValue(const std::string& keyPath, const std::string& valueName);

private:
    TemporaryDirectory mDirectory;
    std::string mRoot;
    std::optional<std::string> mSavedRoot;
};

} // namespace platform::testing
