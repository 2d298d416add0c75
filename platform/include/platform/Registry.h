#pragma once

// The registry over a tree of directories and files that an administrator
// reads and edits with a text editor:
//   <root>/HKEY_LOCAL_MACHINE/SOFTWARE/kestrova Tessaline/LogLevel
// A key is a directory, a string value is a file whose whole content is the
// value's text; one trailing line feed is dropped, so `echo DEBUG > LogLevel`
// gives "DEBUG". Nothing is escaped: "C:\Temp\d.log" is stored as it stands.

#include <optional>
#include <string>
#include <vector>

namespace platform {

/// Reads keys and string values. Names match case-insensitively (ASCII), as
/// the platform's registry matches them; where two names differ only in case
/// the exact one wins, else the first in byte order. Keeps nothing between
/// calls: every read goes to the files again. Thread-safe.
class Registry
{
public:
    /// The environment variable that names the root directory.
    static constexpr const char* ROOT_VARIABLE = "KESTROVA_REGISTRY";
    /// The root directory when the variable is not set.
    static constexpr const char* DEFAULT_ROOT = "/etc/kestrova/registry";

    /// $KESTROVA_REGISTRY when set and not empty, else DEFAULT_ROOT.
    static std::string root();

    /// The host directory of a key path ("HKEY_LOCAL_MACHINE\SOFTWARE\x",
    /// parts separated by backslashes); nullopt when the key does not exist
    /// or cannot be reached (then problem, when given, is set to the reason).
    /// An empty, "." or ".." part, or one holding a '/', names no key.
    static std::optional<std::string> keyDirectory(const std::string& keyPath,
                                                   std::string* problem = nullptr);

    /// The text of a string value; nullopt when the key or the value does not
    /// exist, and also when it cannot be read: then, when problem is given,
    /// it is set to the reason (a key or value that cannot be reached,
    /// "Access to file denied: <path>"; a key or a special file standing in
    /// the value's place), and cleared in every other case. Never reads
    /// anything but a regular file, so a FIFO or a device cannot block or
    /// flood the reader: the value is opened without blocking and without
    /// becoming a controlling terminal, and what was opened is checked, as
    /// something else may have been put in the value's place since its name
    /// was looked up. A symbolic link to a regular file reads as that file.
    static std::optional<std::string> readString(const std::string& keyPath,
                                                 const std::string& valueName,
                                                 std::string* problem = nullptr);

    /// The names of a key's subkeys and of its values, each in byte order;
    /// empty for a key that does not exist.
    static std::vector<std::string> subkeyNames(const std::string& keyPath);
    static std::vector<std::string> valueNames(const std::string& keyPath);
};

/// Test seam: called by Registry::readString on the reading thread with the
/// host path of the value it found, after the name was looked up and before
/// the file is opened, so that a test can put something else in its place
/// exactly there.
class RegistryReadHook
{
public:
    virtual ~RegistryReadHook() = default;
    virtual void beforeOpen(const std::string& valuePath) = 0;
};

/// A null pointer removes the hook. The caller keeps ownership and unsets its
/// hook before destroying it, and while no read is under way.
void setRegistryReadHook(RegistryReadHook* hook);

} // namespace platform
