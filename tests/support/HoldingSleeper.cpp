#include "support/HoldingSleeper.h"

#include <Poco/Thread.h>

#include <chrono>
#include <thread>

HoldingSleeper::HoldingSleeper() : mHolds([] { return true; }) {}

HoldingSleeper::HoldingSleeper(Holds holds) : mHolds(std::move(holds))
{
    mInstallation.emplace(*this);
}

HoldingSleeper::~HoldingSleeper()
{
    open();
    mInstallation.reset();
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return mInside == 0; });
}

HoldingSleeper::Holds HoldingSleeper::firstThreadToSleep()
{
    // Called under the sleeper's lock only.
    return [held = std::thread::id()]() mutable {
        if (held == std::thread::id())
            held = std::this_thread::get_id();
        return held == std::this_thread::get_id();
    };
}

HoldingSleeper::Holds HoldingSleeper::threadsNamed(const std::string& text)
{
    return [text] {
        const Poco::Thread* thread = Poco::Thread::current();
        return thread != nullptr && thread->getName().find(text) != std::string::npos;
    };
}

void HoldingSleeper::sleep(DWORD milliseconds)
{
    std::unique_lock<std::mutex> lock(mMutex);
    ++mInside;
    if (mHolds())
    {
        ++mRequests;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mOpen || mPermits > 0; });
        if (!mOpen)
            --mPermits;
    }
    else
    {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        lock.lock();
    }
    --mInside;
    mChanged.notify_all();
}

bool HoldingSleeper::waitForRequests(std::size_t n)
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::seconds(10), [this, n] { return mRequests >= n; });
}

bool HoldingSleeper::step(std::size_t n)
{
    std::size_t before = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        before = mRequests;
        mPermits += n;
        mChanged.notify_all();
    }
    return waitForRequests(before + n);
}

void HoldingSleeper::open()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
}
