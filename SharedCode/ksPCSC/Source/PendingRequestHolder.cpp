#include "PendingRequestHolder.h"

namespace kestrova::windows::pcsc {

PendingRequestHolder pendingPresentRequest;
PendingRequestHolder pendingAbsentRequest;

Poco::FastMutex& PendingRequestHolder::lock()
{
    static Poco::FastMutex theLock;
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
