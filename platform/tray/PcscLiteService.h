#pragma once

#include <platform/SmartcardService.h>

#include "PcscLiteCalls.h"

#include <cstdint>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform::tray {

/// The smart card service on Linux: pcsc-lite's daemon through its client
/// library. A reader asked for by its friendly name is found among
/// pcsc-lite's readers, whose names add slot numbers to it. A reader that
/// the daemon does not list is in the state SCARD_STATE_UNKNOWN, never a
/// failed call: pcsc-lite is asked only about the readers it lists, and a
/// wait also watches for readers that come or go, so that a reader that
/// appears or goes while the caller waits ends the wait. pcsc-lite wakes
/// no waiter when a client connects to a reader or lets it go; the
/// platform's service does, so a wait reads the readers' in-use state
/// afresh every IN_USE_POLL_MS and ends when it differs from the caller's.
/// A cancel ends a wait on the context also when it comes between two of
/// pcsc-lite's waits, which pcsc-lite alone would not notice.
class PcscLiteService : public SmartcardService
{
public:
    static constexpr DWORD IN_USE_POLL_MS = 250;

    /// The calls reach the daemon through pcsc-lite's client library, or
    /// through the given calls, which the caller keeps alive.
    PcscLiteService() : PcscLiteService(pcsclite::libraryCalls()) {}
    explicit PcscLiteService(pcsclite::Calls& calls) : mCalls(calls) {}

    LONG establishContext(DWORD scope, SCARDCONTEXT* context) override;
    LONG releaseContext(SCARDCONTEXT context) override;
    LONG getStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEW* readerStates,
                         DWORD readerCount) override;
    LONG cancel(SCARDCONTEXT context) override;

    /// The pcsc-lite reader for a name: the one named so, else the first
    /// whose name is the name, a blank and then only digits and blanks;
    /// the name itself when there is none.
    static std::string resolveReaderName(const std::string& name,
                                         const std::vector<std::string>& readers);

private:
    /// getStatusChange's wait, registered as running on the context.
    LONG waitForChange(pcsclite::Context context, DWORD timeout, SCARD_READERSTATEW* readerStates,
                       DWORD readerCount, unsigned cancelsAtStart);
    /// Reads the readers' states afresh; true when the in-use state of one
    /// differs from its current state, whose event state then gets the fresh
    /// state with SCARD_STATE_CHANGED.
    bool inUseChanged(pcsclite::Context context, std::vector<pcsclite::ReaderState>& states);
    /// True when the context's waits are cancelled since the wait began.
    bool cancelledSince(pcsclite::Context context, unsigned cancelsAtStart);

    struct Waits
    {
        unsigned running = 0;
        unsigned cancels = 0;
    };

    pcsclite::Calls& mCalls;
    std::mutex mMutex;   // guards mWaits
    std::map<pcsclite::Context, Waits> mWaits;   // contexts with a wait running
};

} // namespace platform::tray
