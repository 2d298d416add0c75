#include "RequestGuard.h"

namespace kestrova::windows::pcsc {

RequestGuard::RequestGuard(IWDFIoRequest* request) noexcept
    : mRequest(request), mOpen(request != nullptr)
{
}

RequestGuard::~RequestGuard()
{
    completeWithInformation(STATUS_INVALID_DEVICE_STATE, 0);
}

void RequestGuard::complete(HRESULT status) noexcept
{
    if (!mOpen)
        return;
    // Closed first: whatever the framework does, no second completion.
    mOpen = false;
    try
    {
        mRequest->Complete(status);
    }
    catch (...)
    {
        // The completion failed inside the framework; a second attempt
        // could only complete the request twice.
    }
}

void RequestGuard::completeWithInformation(HRESULT status, SIZE_T information) noexcept
{
    if (!mOpen)
        return;
    mOpen = false;
    try
    {
        mRequest->CompleteWithInformation(status, information);
    }
    catch (...)
    {
        // As in complete().
    }
}

} // namespace kestrova::windows::pcsc
