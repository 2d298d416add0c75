#include <cardsim/TemporaryDrive.h>

#include <platform/Drives.h>

#include <Poco/File.h>

namespace cardsim {

TemporaryDrive::TemporaryDrive(char letter)
    : mLetter(letter), mHostRoot(mDirectory.path())
{
    if (mLetter == NO_LETTER)
        return;
    platform::Drive drive;
    drive.root = mHostRoot;
    drive.type = DRIVE_REMOVABLE;
    drive.mediumPresent = true;
    drive.volumeName = "KSCARD";
    drive.serialNumber = 0x4B530001;
    platform::DriveTable::set(mLetter, drive);
}

TemporaryDrive::~TemporaryDrive()
{
    if (mLetter != NO_LETTER)
        platform::DriveTable::remove(mLetter);
}

std::string TemporaryDrive::basePath() const
{
    if (mLetter == NO_LETTER)
        return {};
    return std::string(1, mLetter) + ":\\";
}

std::string TemporaryDrive::hostPath(const std::string& relativePath) const
{
    return mHostRoot + "/" + relativePath;
}

bool TemporaryDrive::exists(const std::string& relativePath) const
{
    return Poco::File(hostPath(relativePath)).exists();
}

void TemporaryDrive::setMediumPresent(bool present)
{
    if (mLetter == NO_LETTER)
        return;
    auto drive = platform::DriveTable::get(mLetter);
    if (!drive)
        return;
    drive->mediumPresent = present;
    platform::DriveTable::set(mLetter, *drive);
}

} // namespace cardsim
