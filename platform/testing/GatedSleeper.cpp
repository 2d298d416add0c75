#include <platform/testing/GatedSleeper.h>

#include <chrono>

namespace platform::testing {

GatedSleeper::GatedSleeper(Use use) : mUse(use)
{
    if (mUse == PROCESS_SLEEPER)
        setProcessSleeper(this);
}

GatedSleeper::~GatedSleeper()
{
    open();
    if (mUse == PROCESS_SLEEPER)
        setProcessSleeper(nullptr);
    // Let sleepers that are still inside sleep() leave before we go away.
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return mBlocked == 0; });
}

void GatedSleeper::sleep(DWORD milliseconds)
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

bool GatedSleeper::waitForSleepers(std::size_t n, unsigned timeoutMs)
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this, n] { return mBlocked >= n; });
}

void GatedSleeper::release(std::size_t n)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mPermits += n;
    mChanged.notify_all();
}

void GatedSleeper::open()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
}

std::vector<DWORD> GatedSleeper::requests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

std::size_t GatedSleeper::blocked() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBlocked;
}

} // namespace platform::testing
