#include <platform/testing/CountingGatedSleeper.h>

#include <chrono>

namespace platform::testing {

CountingSleepGate::~CountingSleepGate()
{
    // Our members go before the base's: let every sleep through and wait
    // until no thread is inside our part of sleep() any more.
    open();
    std::unique_lock<std::mutex> lock(mCountMutex);
    mCounted.wait(lock, [this] { return mInside == 0; });
}

void CountingSleepGate::sleep(DWORD milliseconds)
{
    {
        std::lock_guard<std::mutex> lock(mCountMutex);
        ++mCount;
        ++mInside;
        mCounted.notify_all();
    }
    SleepGate::sleep(milliseconds);
    std::lock_guard<std::mutex> lock(mCountMutex);
    --mInside;
    mCounted.notify_all();
}

bool CountingSleepGate::waitForRequests(std::size_t n, unsigned timeoutMs)
{
    std::unique_lock<std::mutex> lock(mCountMutex);
    return mCounted.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this, n] { return mCount >= n; });
}

std::size_t CountingSleepGate::requestCount() const
{
    std::lock_guard<std::mutex> lock(mCountMutex);
    return mCount;
}

} // namespace platform::testing
