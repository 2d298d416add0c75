#include <Smartcard/EngineLock.h>

#include <platform/Win32Thread.h>

namespace kestrova::Smartcard {

void EngineLock::lock()
{
    const DWORD self = GetCurrentThreadId();
    std::unique_lock<std::mutex> guard(mMutex);
    if (mTakes != 0 && mOwner == self)
    {
        ++mTakes;
        return;
    }
    ++mWaiting;
    mReleased.wait(guard, [this] { return mTakes == 0; });
    --mWaiting;
    mOwner = self;
    mTakes = 1;
}

bool EngineLock::unlock()
{
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (mTakes == 0)
            return false;
        if (--mTakes != 0)
            return true;
    }
    mReleased.notify_one();
    return true;
}

std::size_t EngineLock::waiting() const
{
    std::lock_guard<std::mutex> guard(mMutex);
    return mWaiting;
}

} // namespace kestrova::Smartcard
