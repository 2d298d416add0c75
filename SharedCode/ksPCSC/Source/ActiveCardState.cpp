#include "ActiveCardState.h"

#include <utility>

namespace kestrova::windows::pcsc {

namespace {

// Built with the library's other static records, before any thread of the
// driver runs.
ActiveCardState gActiveCardState;

} // namespace

ActiveCardState& ActiveCardState::instance()
{
    return gActiveCardState;
}

ActiveCardState::ActiveCardState() : mDriveIndex(NO_DRIVE) {}

std::uint16_t ActiveCardState::getDriveIndex() const
{
    Poco::Mutex::ScopedLock lock(mMutex);
    return mDriveIndex;
}

std::shared_ptr<Smartcard::MicroSDSmartcardReader::MicroSDReaderConfig> ActiveCardState::getReaderConfig() const
{
    Poco::Mutex::ScopedLock lock(mMutex);
    return mReaderConfig;
}

bool ActiveCardState::isSet() const
{
    Poco::Mutex::ScopedLock lock(mMutex);
    return mDriveIndex != NO_DRIVE;
}

void ActiveCardState::set(std::uint16_t driveIndex,
                          std::shared_ptr<Smartcard::MicroSDSmartcardReader::MicroSDReaderConfig> readerConfig)
{
    // The replaced configuration leaves with the parameter, after the lock
    // is released: no destructor runs under it.
    Poco::Mutex::ScopedLock lock(mMutex);
    mDriveIndex = driveIndex;
    mReaderConfig.swap(readerConfig);
}

void ActiveCardState::clear()
{
    Poco::Mutex::ScopedLock lock(mMutex);
    mDriveIndex = NO_DRIVE;
}

} // namespace kestrova::windows::pcsc
