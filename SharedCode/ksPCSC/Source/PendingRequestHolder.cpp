#include "PendingRequestHolder.h"

namespace kestrova::windows::pcsc {

PendingRequestHolder pendingPresentRequest;
PendingRequestHolder pendingAbsentRequest;

namespace {

// Built when the library is loaded, as the holders are: built at the first
// parked request, it would go at exit before an exit handler registered
// earlier, and a host that removes the device from its exit handler still
// takes the parked requests under it.
Poco::FastMutex theLock;

} // namespace

Poco::FastMutex& PendingRequestHolder::lock()
{
    return theLock;
}

bool PendingRequestHolder::isEmpty() const
{
    return !mRequest;
}

bool PendingRequestHolder::holds(IWDFIoRequest* request) const
{
    return request != nullptr && mRequest.get() == request;
}

void PendingRequestHolder::hold(IWDFIoRequest* request)
{
    mRequest = platform::ComPtr<IWDFIoRequest>(request);
}

platform::ComPtr<IWDFIoRequest> PendingRequestHolder::take()
{
    platform::ComPtr<IWDFIoRequest> taken;
    taken.swap(mRequest);
    return taken;
}

void PendingRequestHolder::completeTaken(const platform::ComPtr<IWDFIoRequest>& request)
{
    if (!request)
        return;
    if (request->UnmarkCancelable() == S_OK)
        request->CompleteWithInformation(S_OK, 0);
}

} // namespace kestrova::windows::pcsc
