#include <platform/testing/ScriptedSmartcardService.h>

#include <platform/Win32Sync.h>

#include <chrono>

namespace platform::testing {

ScriptedSmartcardService::ScriptedSmartcardService()
{
    setSmartcardService(this);
}

ScriptedSmartcardService::~ScriptedSmartcardService()
{
    setSmartcardService(nullptr);
    std::unique_lock<std::mutex> lock(mMutex);
    mClosing = true;
    mChanged.notify_all();
    mChanged.wait(lock, [this] { return mInside == 0; });
}

LONG ScriptedSmartcardService::establishContext(DWORD, SCARDCONTEXT* context)
{
    std::lock_guard<std::mutex> lock(mMutex);
    ++mEstablishCalls;
    mChanged.notify_all();
    if (!mRunning || mClosing)
        return SCARD_E_NO_SERVICE;
    *context = mNextContext++;
    mContexts[*context] = ContextState{mGeneration};
    return SCARD_S_SUCCESS;
}

LONG ScriptedSmartcardService::releaseContext(SCARDCONTEXT context)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mContexts.erase(context) == 0)
        return SCARD_E_INVALID_HANDLE;
    mChanged.notify_all();
    return SCARD_S_SUCCESS;
}

LONG ScriptedSmartcardService::cancel(SCARDCONTEXT context)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mContexts.find(context);
    if (found == mContexts.end())
        return SCARD_E_INVALID_HANDLE;
    ++found->second.cancels;
    mChanged.notify_all();
    return SCARD_S_SUCCESS;
}

LONG ScriptedSmartcardService::getStatusChange(SCARDCONTEXT context, DWORD timeout,
                                               SCARD_READERSTATEW* readerStates,
                                               DWORD readerCount)
{
    std::unique_lock<std::mutex> lock(mMutex);
    ++mStatusCalls;
    ++mInside;
    mChanged.notify_all();
    struct Leave
    {
        ScriptedSmartcardService& service;
        ~Leave()
        {
            --service.mInside;
            service.mChanged.notify_all();
        }
    } leave{*this};

    const auto found = mContexts.find(context);
    if (found == mContexts.end())
        return SCARD_E_INVALID_HANDLE;
    const unsigned cancels = found->second.cancels;
    if (!mFailures.empty())
    {
        const LONG failure = mFailures.front();
        mFailures.pop_front();
        return failure;
    }
    for (DWORD i = 0; i < readerCount; ++i)
        if (readerStates[i].szReader == nullptr)
            return SCARD_E_INVALID_VALUE;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;)
    {
        if (mClosing || !mRunning)
            return SCARD_E_NO_SERVICE;
        const auto context_ = mContexts.find(context);
        if (context_ == mContexts.end() || context_->second.generation != mGeneration)
            return SCARD_E_INVALID_HANDLE;
        if (context_->second.cancels != cancels)
            return SCARD_E_CANCELLED;
        if (!mFailures.empty())
        {
            const LONG failure = mFailures.front();
            mFailures.pop_front();
            return failure;
        }
        bool changed = false;
        for (DWORD i = 0; i < readerCount; ++i)
        {
            const auto reader = mReaders.find(readerStates[i].szReader);
            const DWORD state = reader != mReaders.end() ? reader->second : SCARD_STATE_UNKNOWN;
            const DWORD current = readerStates[i].dwCurrentState & ~SCARD_STATE_CHANGED;
            const bool differs = current == SCARD_STATE_UNAWARE || current != state;
            readerStates[i].dwEventState = differs ? state | SCARD_STATE_CHANGED : state;
            readerStates[i].cbAtr = 0;
            changed = changed || differs;
        }
        if (changed)
            return SCARD_S_SUCCESS;
        ++mWaiting;
        mChanged.notify_all();
        if (timeout == INFINITE)
        {
            mChanged.wait(lock);
        }
        else if (mChanged.wait_until(lock, deadline) == std::cv_status::timeout)
        {
            --mWaiting;
            return SCARD_E_TIMEOUT;
        }
        --mWaiting;
    }
}

void ScriptedSmartcardService::setRunning(bool running)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (running && !mRunning)
        ++mGeneration;
    mRunning = running;
    mChanged.notify_all();
}

void ScriptedSmartcardService::setReader(const std::u16string& name, DWORD state)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReaders[name] = state;
    mChanged.notify_all();
}

void ScriptedSmartcardService::removeReader(const std::u16string& name)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReaders.erase(name);
    mChanged.notify_all();
}

void ScriptedSmartcardService::failNextStatusCalls(LONG code, std::size_t n)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFailures.insert(mFailures.end(), n, code);
    mChanged.notify_all();
}

std::size_t ScriptedSmartcardService::establishCalls() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEstablishCalls;
}

std::size_t ScriptedSmartcardService::statusCalls() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mStatusCalls;
}

std::size_t ScriptedSmartcardService::openContexts() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mContexts.size();
}

bool ScriptedSmartcardService::waitForWaitingCall(std::size_t n, unsigned timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this, n] { return mStatusCalls >= n && mWaiting > 0; });
}

bool ScriptedSmartcardService::waitForEstablishCalls(std::size_t n, unsigned timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this, n] { return mEstablishCalls >= n; });
}

} // namespace platform::testing
