#pragma once

// Test helpers for the exchange-file tests: a medium hook that injects open
// faults, and a sleeper that records each sleep.

#include <platform/MediumHook.h>
#include <platform/Win32Time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace sdxtest {

/// Fails the next opens with a code, counting every open it sees.
class OpenFaultHook : public platform::MediumHook
{
public:
    DWORD beforeOpen(const std::string&, bool) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mOpens;
        if (mFaults == 0)
            return ERROR_SUCCESS;
        if (mFaults > 0)
            --mFaults;
        return mFault;
    }
    void failOpens(int times, DWORD code)   // times -1: for ever
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFaults = times;
        mFault = code;
    }
    int opens()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mOpens;
    }

private:
    std::mutex mMutex;
    int mFaults = 0;
    DWORD mFault = ERROR_SUCCESS;
    int mOpens = 0;
};

/// The calling thread's sleeper while it lives: returns at once and keeps
/// every sleep asked for.
class RecordingSleeper : public platform::Sleeper
{
public:
    RecordingSleeper() { platform::setThreadSleeper(this); }
    ~RecordingSleeper() override { platform::setThreadSleeper(nullptr); }
    void sleep(DWORD milliseconds) override { mSleeps.push_back(milliseconds); }
    std::vector<DWORD> mSleeps;
};

} // namespace sdxtest
