#pragma once

#include <platform/NtStatus.h>
#include <platform/Umdf.h>

namespace kestrova::windows::pcsc {

/// The driver's hold on one I/O request while one of its callbacks runs.
/// Every completion in the callback goes through the guard, so the request
/// is completed at most once; a request that the callback neither completed
/// nor handed over (parked, for another party to complete) is completed with
/// STATUS_INVALID_DEVICE_STATE when the guard goes, also when an exception
/// ends the callback. Used on the callback's thread only; never throws.
class RequestGuard
{
public:
    /// A null request is closed from the start.
    explicit RequestGuard(IWDFIoRequest* request) noexcept;
    ~RequestGuard();
    RequestGuard(const RequestGuard&) = delete;
    RequestGuard& operator=(const RequestGuard&) = delete;

    IWDFIoRequest* get() const { return mRequest; }
    /// True until the request is completed or handed over.
    bool isOpen() const { return mOpen; }

    /// Both do nothing once the guard is closed.
    void complete(HRESULT status) noexcept;
    void completeWithInformation(HRESULT status, SIZE_T information) noexcept;
    /// Another party completes the request from now on: it is marked
    /// cancelable and parked where the cancel callback, the shut-down or the
    /// card detection task takes it.
    void handOver() noexcept { mOpen = false; }

private:
    IWDFIoRequest* const mRequest;
    bool mOpen;
};

} // namespace kestrova::windows::pcsc
