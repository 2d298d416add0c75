#pragma once

// Test control: a smart card service whose readers, failures and
// availability a test scripts.

#include <platform/SmartcardService.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace platform::testing {

/// While it lives it is the service behind the smart card calls; its
/// destructor unsets it, ends every wait with SCARD_E_NO_SERVICE and waits
/// for the waiting threads to leave. Readers are known by their name as the
/// caller gives it. Thread-safe.
class ScriptedSmartcardService : public SmartcardService
{
public:
    /// The service runs, with no readers.
    ScriptedSmartcardService();
    ~ScriptedSmartcardService() override;
    ScriptedSmartcardService(const ScriptedSmartcardService&) = delete;
    ScriptedSmartcardService& operator=(const ScriptedSmartcardService&) = delete;

    LONG establishContext(DWORD scope, SCARDCONTEXT* context) override;
    LONG releaseContext(SCARDCONTEXT context) override;
    LONG getStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEW* readerStates,
                         DWORD readerCount) override;
    LONG cancel(SCARDCONTEXT context) override;

    /// A stopped service refuses new contexts with SCARD_E_NO_SERVICE and
    /// ends every wait with it; contexts made before a stop stay dead
    /// (SCARD_E_INVALID_HANDLE) once it runs again.
    void setRunning(bool running);
    /// Adds or changes a reader; its state bits as SCardGetStatusChangeW
    /// reports them (SCARD_STATE_EMPTY, SCARD_STATE_PRESENT | SCARD_STATE_INUSE, ...).
    void setReader(const std::u16string& name, DWORD state);
    void removeReader(const std::u16string& name);
    /// The next n status calls fail at once with the code.
    void failNextStatusCalls(LONG code, std::size_t n);

    std::size_t establishCalls() const;
    std::size_t statusCalls() const;
    std::size_t openContexts() const;
    /// Waits (at most timeoutMs of real time) until n status calls in all
    /// have been made and one of them waits for a change; false when not.
    bool waitForWaitingCall(std::size_t n, unsigned timeoutMs = 5000) const;
    /// Waits until n context establishments in all have been asked for.
    bool waitForEstablishCalls(std::size_t n, unsigned timeoutMs = 5000) const;

private:
    struct ContextState
    {
        unsigned generation;
        unsigned cancels = 0;
    };

    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    bool mRunning = true;
    bool mClosing = false;
    unsigned mGeneration = 0;             // counts the service's starts
    std::map<std::u16string, DWORD> mReaders;
    std::map<SCARDCONTEXT, ContextState> mContexts;
    SCARDCONTEXT mNextContext = 0x5C00;
    std::deque<LONG> mFailures;
    std::size_t mEstablishCalls = 0;
    std::size_t mStatusCalls = 0;
    std::size_t mWaiting = 0;             // status calls blocked right now
    std::size_t mInside = 0;              // threads inside getStatusChange
};

} // namespace platform::testing
