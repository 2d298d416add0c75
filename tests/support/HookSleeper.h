#pragma once

#include <platform/Win32Time.h>

#include <atomic>
#include <cstddef>
#include <functional>

/// The sleeper of the thread that makes it, while it lives: each sleep
/// returns at once, after running the hook with the call's number (1 for
/// the first). Make it on the thread whose sleeps it takes.
class HookSleeper : public platform::Sleeper
{
public:
    explicit HookSleeper(std::function<void(std::size_t call)> hook = {}) : mHook(std::move(hook))
    {
        platform::setThreadSleeper(this);
    }
    ~HookSleeper() override { platform::setThreadSleeper(nullptr); }
    HookSleeper(const HookSleeper&) = delete;
    HookSleeper& operator=(const HookSleeper&) = delete;

    void sleep(DWORD) override
    {
        const std::size_t call = ++mCalls;
        if (mHook)
            mHook(call);
    }
    std::size_t calls() const { return mCalls; }

private:
    std::function<void(std::size_t)> mHook;
    std::atomic<std::size_t> mCalls{0};
};
