#include <platform/testing/GatedSleeper.h>

#include <chrono>

namespace platform::testing {

SleepGate::~SleepGate()
{
    open();
    // Let sleepers that are still inside sleep() leave before we go away.
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return mBlocked == 0; });
}

void SleepGate::sleep(DWORD milliseconds)
{
    std::unique_lock<std::mutex> lock(mMutex);
    mRequests.push_back(milliseconds);
    ++mBlocked;
    mChanged.notify_all();
    mChanged.wait(lock, [this] { return mOpen || mPermits > 0; });
    if (!mOpen)
        --mPermits;
    --mBlocked;
    mChanged.notify_all();
}

bool SleepGate::waitForSleepers(std::size_t n, unsigned timeoutMs)
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this, n] { return mBlocked >= n; });
}

void SleepGate::release(std::size_t n)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mPermits += n;
    mChanged.notify_all();
}

void SleepGate::open()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
}

std::vector<DWORD> SleepGate::requests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

std::size_t SleepGate::blocked() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBlocked;
}

} // namespace platform::testing
