#include <platform/testing/CountingGatedSleeper.h>

#include <chrono>

namespace platform::testing {

CountingGatedSleeper::~CountingGatedSleeper()
{
    // Our members go before the base's: let every sleep through and wait
    // until no thread is inside our part of sleep() any more.
    open();
    setProcessSleeper(nullptr);
    std::unique_lock<std::mutex> lock(mCountMutex);
    mCounted.wait(lock, [this] { return mInside == 0; });
}

void CountingGatedSleeper::sleep(DWORD milliseconds)
{
    {
        std::lock_guard<std::mutex> lock(mCountMutex);
        ++mCount;
        ++mInside;
        mCounted.notify_all();
    }
    GatedSleeper::sleep(milliseconds);
    std::lock_guard<std::mutex> lock(mCountMutex);
    --mInside;
    mCounted.notify_all();
}

bool CountingGatedSleeper::waitForRequests(std::size_t n, unsigned timeoutMs)
{
    std::unique_lock<std::mutex> lock(mCountMutex);
    return mCounted.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this, n] { return mCount >= n; });
}

std::size_t CountingGatedSleeper::requestCount() const
{
    std::lock_guard<std::mutex> lock(mCountMutex);
    return mCount;
}

} // namespace platform::testing
