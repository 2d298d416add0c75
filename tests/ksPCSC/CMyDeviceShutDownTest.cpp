// The device's shut-down (query-remove, query-stop, surprise removal) with
// parked presence requests: each is completed exactly once, also when the
// platform cancels it while the shut-down takes it, and also when the log
// fails.

#include "ReaderDevice.h"

#include <Foundation/LogManager.h>

#include <kestrova/Logger.h>

#include "Foundation/LogLines.h"
#include "support/Eventually.h"
#include "support/FailingChannel.h"
#include "support/LogCapture.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

using namespace reader_device_testing;
using kestrova::PRIO_TRACE;
using kestrova::windows::pcsc::PendingRequestHolder;
using kestrova::windows::pcsc::RequestGuard;
using kestrova::windows::pcsc::pendingAbsentRequest;
using kestrova::windows::pcsc::pendingPresentRequest;
using platform::umdf::FrameworkIoRequest;
using testing_logs::loggedAt;

namespace {

const HRESULT CANCELLED = HRESULT_FROM_WIN32(ERROR_CANCELLED);

bool holderEmpty(const PendingRequestHolder& holder)
{
    Poco::FastMutex::ScopedLock lock(PendingRequestHolder::lock());
    return holder.isEmpty();
}

/// The three callbacks that shut the device down.
struct ShutDownCallback
{
    const char* name;
    std::function<HRESULT(IPnpCallback&, IWDFDevice*)> call;
};

const ShutDownCallback SHUT_DOWN_CALLBACKS[] = {
    {"OnQueryRemove", [](IPnpCallback& pnp, IWDFDevice* device) { return pnp.OnQueryRemove(device); }},
    {"OnQueryStop", [](IPnpCallback& pnp, IWDFDevice* device) { return pnp.OnQueryStop(device); }},
    {"OnSurpriseRemoval",
     [](IPnpCallback& pnp, IWDFDevice* device) {
         pnp.OnSurpriseRemoval(device);
         return S_OK;
     }},
};

/// A framework request as the driver sees it, with a gate in front of its
/// UnmarkCancelable: the action runs there first, on the unmarking thread.
class GatedUnmarkRequest final : public platform::ComObject<IWDFIoRequest>
{
public:
    GatedUnmarkRequest(ComPtr<FrameworkIoRequest> request, std::function<void()> beforeUnmark)
        : mRequest(std::move(request)), mBeforeUnmark(std::move(beforeUnmark))
    {
    }

    void GetInputMemory(IWDFMemory** memory) override { mRequest->GetInputMemory(memory); }
    void GetOutputMemory(IWDFMemory** memory) override { mRequest->GetOutputMemory(memory); }
    void Complete(HRESULT status) override { mRequest->Complete(status); }
    void CompleteWithInformation(HRESULT status, SIZE_T information) override
    {
        mRequest->CompleteWithInformation(status, information);
    }
    HRESULT MarkCancelable(IRequestCallbackCancel* cancelCallback) override
    {
        return mRequest->MarkCancelable(cancelCallback);
    }
    HRESULT UnmarkCancelable() override
    {
        mBeforeUnmark();
        return mRequest->UnmarkCancelable();
    }

private:
    ComPtr<FrameworkIoRequest> mRequest;
    std::function<void()> mBeforeUnmark;
};

} // namespace

class CMyDeviceShutDownTest : public ReaderDeviceTest
{
protected:
    void TearDown() override
    {
        if (mFailing)
        {
            mFailing->failOn("");
            kestrova::Logger::Impl::Manager::instance()->taps()->removeChannel(mFailing);
        }
        ReaderDeviceTest::TearDown();
    }

    ComPtr<IPnpCallback> pnp() { return mHost->device()->callbacks().as<IPnpCallback>(); }

    /// Sends the request and waits until its handler has parked it.
    IoControl sendAndPark(ULONG code, const PendingRequestHolder& holder)
    {
        IoControl request = send(code, {}, 0);
        EXPECT_TRUE(eventually([&] { return !holderEmpty(holder); }, WAIT_CAP)) << "never parked";
        return request;
    }

    FailingChannel& failing()
    {
        if (!mFailing)
        {
            mFailing = new FailingChannel();
            kestrova::Logger::Impl::Manager::instance()->taps()->addChannel(mFailing);
        }
        return *mFailing;
    }

    Poco::AutoPtr<FailingChannel> mFailing;
};

// The platform cancels a parked request after the shut-down has taken it
// from its holder and before the shut-down unmarks it: the cancel callback
// completes it, the failing unmark tells the shut-down so, and the
// shut-down leaves it. A second completion would be a driver error that the
// framework records.
TEST_F(CMyDeviceShutDownTest, ARequestCancelledWhileTheShutDownTakesItIsCompletedOnce)
{
    const struct
    {
        const char* name;
        ULONG code;
        bool cardActive;
        const PendingRequestHolder& holder;
    } requests[] = {
        {"IS_PRESENT", IOCTL_SMARTCARD_IS_PRESENT, false, pendingPresentRequest},
        {"IS_ABSENT", IOCTL_SMARTCARD_IS_ABSENT, true, pendingAbsentRequest},
    };
    for (const ShutDownCallback& callback : SHUT_DOWN_CALLBACKS)
    {
        for (const auto& r : requests)
        {
            SCOPED_TRACE(std::string(callback.name) + " " + r.name);
            if (r.cardActive)
                insertCard();
            else
                makeInactive();
            const auto framework = platform::umdf::Framework::create();
            const auto request = framework->make<FrameworkIoRequest>(r.code, Bytes{}, SIZE_T{0});
            const auto gated = platform::makeComObject<GatedUnmarkRequest>(request, [&request] {
                EXPECT_TRUE(request->cancel());
            });
            {
                RequestGuard guard(gated.get());
                device()->vProcessIoControl(nullptr, guard, r.code, 0, 0);
                ASSERT_FALSE(guard.isOpen()) << "parked";
            }
            ASSERT_FALSE(holderEmpty(r.holder));

            EXPECT_EQ(S_OK, callback.call(*pnp(), mHost->device().get()));
            const auto result = request->waitForCompletion(std::chrono::milliseconds(0));
            ASSERT_TRUE(result) << "completed by the cancel callback";
            EXPECT_EQ(CANCELLED, result->status);
            EXPECT_TRUE(holderEmpty(r.holder));
            EXPECT_EQ(std::vector<std::string>{}, framework->errors());
            mCard.reset();
        }
    }
}

// A failing trace line, of the callback or of the shut-down itself, neither
// leaves a parked request pending nor vetoes the removal.
TEST_F(CMyDeviceShutDownTest, AFailingLogLeavesNoParkedRequestPending)
{
    LogCapture capture(PRIO_TRACE);
    for (const ShutDownCallback& callback : SHUT_DOWN_CALLBACKS)
    {
        for (const std::string& failingScope :
             {std::string(callback.name), std::string("vShutDown")})
        {
            SCOPED_TRACE(std::string(callback.name) + ", failing scope " + failingScope);
            capture.clear();
            const IoControl present = sendAndPark(IOCTL_SMARTCARD_IS_PRESENT, pendingPresentRequest);
            failing().failOn("--> kestrova::windows::pcsc::CMyDevice::" + failingScope);

            EXPECT_EQ(S_OK, callback.call(*pnp(), mHost->device().get()));
            failing().failOn("");
            ASSERT_TRUE(present.isCompleted()) << "completed before the callback returned";
            EXPECT_EQ(CANCELLED, waitFor(present).status);
            EXPECT_TRUE(holderEmpty(pendingPresentRequest));
            EXPECT_TRUE(loggedAt(capture, "Error", failingScope + " failed ("));
        }
    }
    EXPECT_EQ(std::vector<std::string>{}, mHost->errors());
}
