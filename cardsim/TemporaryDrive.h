#pragma once

// A removable drive for tests: a fresh host directory mapped to a drive
// letter in the drive table for as long as the object lives, or mapped to
// none when another layer serves the directory (the FUSE mount program).

#include <platform/testing/TemporaryDirectory.h>

#include <string>

namespace cardsim {

/// Makes a new empty directory, maps the letter to it (removable, medium
/// present) and on destruction unmaps the letter and removes the directory
/// with everything in it. With NO_LETTER the directory is mapped to no drive
/// and the drive table is never touched. Not copyable.
class TemporaryDrive
{
public:
    static constexpr char NO_LETTER = '\0';

    explicit TemporaryDrive(char letter);
    ~TemporaryDrive();
    TemporaryDrive(const TemporaryDrive&) = delete;
    TemporaryDrive& operator=(const TemporaryDrive&) = delete;

    char letter() const { return mLetter; }
    /// The drive's root as the product names it: "E:\"; empty for NO_LETTER.
    std::string basePath() const;
    /// The host directory behind the drive, without a trailing '/'.
    const std::string& hostRoot() const { return mHostRoot; }
    /// The host path of a '/'-separated path below the root.
    std::string hostPath(const std::string& relativePath) const;
    bool exists(const std::string& relativePath) const;
    /// Does nothing for NO_LETTER.
    void setMediumPresent(bool present);

private:
    char mLetter;
    platform::testing::TemporaryDirectory mDirectory;
    std::string mHostRoot;
};

} // namespace cardsim
