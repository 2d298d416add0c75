// IOCTL_SMARTCARD_IS_PRESENT and IS_ABSENT through the framework: answered
// at once, or parked until the card detection task's change of the active
// card, a cancellation or the device's shut-down completes them, each
// exactly once. The tests change the active card as the detection task does.

#include "ReaderDevice.h"

#include <Foundation/LogManager.h>

#include <kestrova/Logger.h>

#include <platform/NtStatus.h>

#include "support/HostRequests.h"
#include "support/LogCapture.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

using namespace reader_device_testing;
using kestrova::PRIO_DEBUG;
using kestrova::PRIO_TRACE;
using kestrova::windows::pcsc::PendingRequestHolder;
using kestrova::windows::pcsc::pendingAbsentRequest;
using kestrova::windows::pcsc::pendingPresentRequest;

namespace {

const HRESULT CANCELLED = HRESULT_FROM_WIN32(ERROR_CANCELLED);
const char* const PARKING_PRESENT = "is present: no active ks-Card present -> leave request pending";
const char* const PARKING_ABSENT = "is absent: active ks-Card present -> leave request pending";

bool isPending(const IoControl& request)
{
    return !request.isCompleted();
}

/// Waits, at most WAIT_CAP, until the condition holds; false if it never did.
bool eventually(const std::function<bool()>& condition)
{
    return ::eventually(condition, WAIT_CAP);
}

bool holderEmpty(const PendingRequestHolder& holder)
{
    Poco::FastMutex::ScopedLock lock(PendingRequestHolder::lock());
    return holder.isEmpty();
}

/// A log output that acts on the lines holding a chosen text: it fails them
/// (a full disk), or holds their thread until released.
class SteeringChannel : public Poco::Channel
{
public:
    enum class Action { NONE, FAIL, HOLD };

    void steer(Action action, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mAction = action;
        mText = text;
    }
    void log(const Poco::Message& message) override
    {
        Action action;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mText.empty() || message.getText().find(mText) == std::string::npos)
                return;
            action = mAction;
        }
        if (action == Action::FAIL)
            throw Poco::WriteFileException("disk full");
        if (action == Action::HOLD)
        {
            reached.set();
            released.tryWait(static_cast<long>(std::chrono::milliseconds(WAIT_CAP).count()));
        }
    }

    Poco::Event reached;
    Poco::Event released;

private:
    std::mutex mMutex;
    Action mAction = Action::NONE;
    std::string mText;
};

} // namespace

class CMyDevicePresenceTest : public ReaderDeviceTest
{
protected:
    void SetUp() override
    {
        ReaderDeviceTest::SetUp();
        mCapture.emplace(PRIO_DEBUG);
    }
    void TearDown() override
    {
        if (mSteering)
        {
            mSteering->steer(SteeringChannel::Action::NONE, "");
            mSteering->released.set();
            kestrova::Logger::Impl::Manager::instance()->taps()->removeChannel(mSteering);
        }
        ReaderDeviceTest::TearDown();
        mCapture.reset();
    }

    /// Sends the request and waits until its handler has parked it: the
    /// parking line is logged under the holder lock, so once this thread
    /// has taken that lock after the line the request is in its holder.
    IoControl sendAndPark(ULONG code)
    {
        const char* line = code == IOCTL_SMARTCARD_IS_PRESENT ? PARKING_PRESENT : PARKING_ABSENT;
        const std::size_t before = parkingLines(line);
        IoControl request = send(code, {}, 0);
        EXPECT_TRUE(eventually([&] { return parkingLines(line) > before; })) << "never parked";
        Poco::FastMutex::ScopedLock lock(PendingRequestHolder::lock());
        return request;
    }
    std::size_t parkingLines(const char* line) const
    {
        std::size_t n = 0;
        for (const std::string& text : mCapture->texts())
            n += text.find(line) != std::string::npos ? 1 : 0;
        return n;
    }
    SteeringChannel& steering()
    {
        if (!mSteering)
        {
            mSteering = new SteeringChannel();
            kestrova::Logger::Impl::Manager::instance()->taps()->addChannel(mSteering);
        }
        return *mSteering;
    }
    ComPtr<IPnpCallback> pnp() { return mHost->device()->callbacks().as<IPnpCallback>(); }

    std::optional<LogCapture> mCapture;
    Poco::AutoPtr<SteeringChannel> mSteering;
};

TEST_F(CMyDevicePresenceTest, IsAnsweredAtOnceWhenTheAwaitedStateHolds)
{
    EXPECT_EQ(S_OK, ioctl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0).status);
    insertCard();
    const RequestResult present = ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 8);
    EXPECT_EQ(S_OK, present.status);
    EXPECT_EQ(0u, present.information);
    EXPECT_TRUE(holderEmpty(pendingPresentRequest));
    EXPECT_TRUE(holderEmpty(pendingAbsentRequest));
    EXPECT_TRUE(mCapture->contains("is present: active ks-Card present -> STATUS_SUCCESS"));
    EXPECT_TRUE(mCapture->contains("is absent: no active ks-Card present -> STATUS_SUCCESS"));
}

TEST_F(CMyDevicePresenceTest, WaitsForTheActiveCardToComeAndToGo)
{
    insertCard(cardsim::Generation::V4, false);
    const IoControl present = sendAndPark(IOCTL_SMARTCARD_IS_PRESENT);
    EXPECT_TRUE(isPending(present));
    makeActive();
    EXPECT_EQ(S_OK, waitFor(present).status);
    EXPECT_TRUE(holderEmpty(pendingPresentRequest));

    const IoControl absent = sendAndPark(IOCTL_SMARTCARD_IS_ABSENT);
    EXPECT_TRUE(isPending(absent));
    makeActive(); // another pass that finds the card changes nothing for it
    EXPECT_TRUE(isPending(absent));
    makeInactive();
    const RequestResult result = waitFor(absent);
    EXPECT_EQ(S_OK, result.status);
    EXPECT_EQ(0u, result.information);
    EXPECT_TRUE(holderEmpty(pendingAbsentRequest));
}

TEST_F(CMyDevicePresenceTest, ACancelledRequestEndsCancelledAndLeavesItsHolder)
{
    const IoControl present = sendAndPark(IOCTL_SMARTCARD_IS_PRESENT);
    EXPECT_TRUE(present.cancel());
    EXPECT_EQ(CANCELLED, waitFor(present).status);
    EXPECT_TRUE(holderEmpty(pendingPresentRequest));
    insertCard(); // completes nothing more
    EXPECT_EQ(std::vector<std::string>{}, mHost->errors());
}

TEST_F(CMyDevicePresenceTest, QueryRemoveQueryStopAndSurpriseRemovalCancelTheParkedRequests)
{
    const struct
    {
        const char* name;
        std::function<HRESULT(IPnpCallback&, IWDFDevice*)> call;
    } callbacks[] = {
        {"query remove", [](IPnpCallback& pnp, IWDFDevice* device) { return pnp.OnQueryRemove(device); }},
        {"query stop", [](IPnpCallback& pnp, IWDFDevice* device) { return pnp.OnQueryStop(device); }},
        {"surprise removal",
         [](IPnpCallback& pnp, IWDFDevice* device) {
             pnp.OnSurpriseRemoval(device);
             return S_OK;
         }},
    };
    for (const auto& c : callbacks)
    {
        SCOPED_TRACE(c.name);
        makeInactive();
        const IoControl present = sendAndPark(IOCTL_SMARTCARD_IS_PRESENT);
        EXPECT_EQ(S_OK, c.call(*pnp(), mHost->device().get())) << "never vetoed";
        EXPECT_EQ(CANCELLED, waitFor(present).status);

        insertCard();
        const IoControl absent = sendAndPark(IOCTL_SMARTCARD_IS_ABSENT);
        EXPECT_EQ(S_OK, c.call(*pnp(), mHost->device().get()));
        EXPECT_EQ(CANCELLED, waitFor(absent).status);
        EXPECT_TRUE(holderEmpty(pendingPresentRequest));
        EXPECT_TRUE(holderEmpty(pendingAbsentRequest));
        mCard.reset();
    }
}

// A second request takes the first one's place in the holder; the first
// stays pending until the platform cancels it.
TEST_F(CMyDevicePresenceTest, ARequestReplacedByASecondOneEndsOnlyByItsCancellation)
{
    const IoControl first = sendAndPark(IOCTL_SMARTCARD_IS_PRESENT);
    const IoControl second = sendAndPark(IOCTL_SMARTCARD_IS_PRESENT);
    insertCard();
    EXPECT_EQ(S_OK, waitFor(second).status);
    EXPECT_TRUE(isPending(first));
    EXPECT_EQ(S_OK, pnp()->OnQueryStop(mHost->device().get()));
    EXPECT_TRUE(isPending(first)) << "the shut-down does not reach it either";
    EXPECT_TRUE(first.cancel());
    EXPECT_EQ(CANCELLED, waitFor(first).status);
}

TEST_F(CMyDevicePresenceTest, ARequestCancelledBeforeItCouldBeMarkedIsCompletedAtOnce)
{
    steering().steer(SteeringChannel::Action::HOLD, PARKING_PRESENT);
    const IoControl present = send(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_TRUE(steering().reached.tryWait(static_cast<long>(std::chrono::milliseconds(WAIT_CAP).count())));
    // Not marked yet: no cancel callback can come for it.
    EXPECT_TRUE(present.cancel());
    steering().released.set();
    EXPECT_EQ(CANCELLED, waitFor(present).status);
    EXPECT_TRUE(holderEmpty(pendingPresentRequest));
}

TEST_F(CMyDevicePresenceTest, ACancelCallbackThatFailsStillCompletesItsRequestOnce)
{
    kestrova::Logger::setLevel(PRIO_TRACE);
    const IoControl present = sendAndPark(IOCTL_SMARTCARD_IS_PRESENT);
    steering().steer(SteeringChannel::Action::FAIL, "--> kestrova::windows::pcsc::CMyDevice::OnCancel");
    EXPECT_TRUE(present.cancel());
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CANCELLED), waitFor(present).status);
    EXPECT_TRUE(holderEmpty(pendingPresentRequest)) << "nobody may complete it again";
}

// Insertion, removal, new requests and cancellations race. Every request
// ends exactly once (a second completion is a driver error that the
// framework records), and whenever a card is active no IS_PRESENT waits in
// its holder: the test of the active-card record and the parking are one
// step with respect to the detection task's change. The requests go
// straight to the queue from two threads of the test, as the framework's
// dispatch threads hand them over.
TEST_F(CMyDevicePresenceTest, RacingInsertionRemovalRequestsAndCancellationsEndEveryRequestOnce)
{
    using platform::umdf::FrameworkIoRequest;
    kestrova::Logger::setLevel(kestrova::PRIO_WARNING);
    insertCard(cardsim::Generation::V4, false);
    constexpr int ROUNDS = 10000;
    const auto framework = platform::umdf::Framework::create();
    const auto queue = mHost->device()->defaultQueue();
    std::mutex requestsMutex;
    std::vector<ComPtr<FrameworkIoRequest>> requests;
    std::atomic<int> sendersLeft{2};
    std::atomic<int> violations{0};

    // A request parked against the record's state waits in its holder.
    const auto checkHolders = [&violations] {
        Poco::FastMutex::ScopedLock lock(PendingRequestHolder::lock());
        const bool active = kestrova::windows::pcsc::ActiveCardState::instance().isSet();
        if ((active && !pendingPresentRequest.isEmpty()) || (!active && !pendingAbsentRequest.isEmpty()))
            ++violations;
    };
    std::thread detection([&] {
        for (int round = 0; round < ROUNDS; ++round)
        {
            makeActive();
            std::this_thread::yield();
            checkHolders();
            makeInactive();
            std::this_thread::yield();
            checkHolders();
        }
    });
    const auto sender = [&](ULONG code) {
        for (int round = 0; round < ROUNDS / 2; ++round)
        {
            const auto request = framework->make<FrameworkIoRequest>(code, Bytes{}, SIZE_T{0});
            {
                std::lock_guard<std::mutex> lock(requestsMutex);
                requests.push_back(request);
            }
            queue->dispatch(*request);
        }
        --sendersLeft;
    };
    std::thread presentSender(sender, IOCTL_SMARTCARD_IS_PRESENT);
    std::thread absentSender(sender, IOCTL_SMARTCARD_IS_ABSENT);
    std::thread canceller([&] {
        std::size_t next = 0;
        while (sendersLeft > 0)
        {
            checkHolders();
            ComPtr<FrameworkIoRequest> victim;
            {
                std::lock_guard<std::mutex> lock(requestsMutex);
                if (next < requests.size())
                    victim = requests[next];
                next += 2;
            }
            if (victim)
                victim->cancel();
            else
                std::this_thread::yield();
        }
    });
    presentSender.join();
    absentSender.join();
    detection.join();
    canceller.join();

    // What still waits ends by cancellation.
    for (const auto& request : requests)
        request->cancel();
    ASSERT_EQ(static_cast<std::size_t>(ROUNDS), requests.size());
    for (const auto& request : requests)
    {
        const auto result = request->waitForCompletion(std::chrono::milliseconds(0));
        ASSERT_TRUE(result) << request->name() << " never completed";
        EXPECT_TRUE(result->status == S_OK || result->status == CANCELLED || result->status == STATUS_CANCELLED)
            << std::hex << result->status;
    }
    EXPECT_EQ(0, violations.load());
    EXPECT_TRUE(holderEmpty(pendingPresentRequest));
    EXPECT_TRUE(holderEmpty(pendingAbsentRequest));
    EXPECT_EQ(std::vector<std::string>{}, framework->errors());
    EXPECT_EQ(std::vector<std::string>{}, mHost->errors());
}
