#pragma once

#include <platform/ComObject.h>
#include <platform/Umdf.h>

#include <Poco/Mutex.h>

namespace kestrova::windows::pcsc {

/// Holds at most one parked presence request (IS_PRESENT or IS_ABSENT).
/// A held request is pending in the framework and marked cancelable with
/// the device as its cancel callback; exactly one party completes it: the
/// card detection task, the device's cancel callback or its shut-down.
///
/// Every operation needs lock() held by the caller. The one lock is shared
/// by both holders, the I/O control handlers, the cancel callback, the
/// shut-down and the detection task's change of the active-card record, so
/// that testing the record and parking a request are one step with respect
/// to a change of the record and the taking of the held request. Requests
/// are never completed under the lock: take() first, complete afterwards.
class PendingRequestHolder
{
public:
    PendingRequestHolder() = default;
    PendingRequestHolder(const PendingRequestHolder&) = delete;
    PendingRequestHolder& operator=(const PendingRequestHolder&) = delete;

    static Poco::FastMutex& lock();

    bool isEmpty() const;
    bool holds(IWDFIoRequest* request) const;
    /// Holds the request, taking a reference. A request held before is
    /// dropped without being completed: it stays pending and cancelable and
    /// ends through the cancel callback.
    void hold(IWDFIoRequest* request);
    /// Empties the holder; what it held, or null.
    platform::ComPtr<IWDFIoRequest> take();

    /// Completes a request taken from a holder because its awaited state
    /// came: unmarks it and completes it with S_OK when the unmark succeeds;
    /// when it fails the framework is cancelling the request and the cancel
    /// callback completes it. A null request does nothing. Call without
    /// lock().
    static void completeTaken(const platform::ComPtr<IWDFIoRequest>& request);

private:
    platform::ComPtr<IWDFIoRequest> mRequest;
};

/// The parked IOCTL_SMARTCARD_IS_PRESENT request, completed when a card
/// becomes the active card.
extern PendingRequestHolder pendingPresentRequest;
/// The parked IOCTL_SMARTCARD_IS_ABSENT request, completed when the active
/// card leaves.
extern PendingRequestHolder pendingAbsentRequest;

} // namespace kestrova::windows::pcsc
