#include <platform/UmdfFramework.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace platform;
using namespace platform::umdf;

namespace {

constexpr HRESULT CANCELLED = HRESULT_FROM_WIN32(ERROR_CANCELLED);
constexpr HRESULT ABORTED = HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);

// A driver's cancel callback that completes the request as cancelled, or
// breaks the rules in one of the ways a faulty driver does.
class CancelCallback final : public ComObject<IRequestCallbackCancel>
{
public:
    enum class Fault
    {
        NONE,
        THROW_BEFORE_COMPLETING,
        THROW_AFTER_COMPLETING,
        THROW_NON_STANDARD,
    };

    CancelCallback() = default;
    explicit CancelCallback(Fault fault) : mFault(fault) {}

    void OnCancel(IWDFIoRequest* request) override
    {
        ++calls;
        if (mFault == Fault::THROW_BEFORE_COMPLETING)
            throw std::runtime_error("no cancelling today");
        if (mFault == Fault::THROW_NON_STANDARD)
            throw 42;
        request->CompleteWithInformation(CANCELLED, 0);
        if (mFault == Fault::THROW_AFTER_COMPLETING)
            throw std::runtime_error("completed, then failed");
    }
    int calls = 0;

private:
    const Fault mFault = Fault::NONE;
};

// A request as the framework hands it to a driver, outside any host.
class FrameworkRequestTest : public ::testing::Test
{
protected:
    ComPtr<FrameworkIoRequest> makeRequest(std::vector<BYTE> input = {}, SIZE_T outputSize = 0)
    {
        return mFramework->make<FrameworkIoRequest>(ULONG{0x310028}, std::move(input), outputSize);
    }

    std::shared_ptr<Framework> mFramework = Framework::create();
    ComPtr<CancelCallback> mCallback = makeComObject<CancelCallback>();
};

} // namespace

TEST_F(FrameworkRequestTest, CancelOfAMarkedRequestCallsOnCancelOnce)
{
    auto request = makeRequest();
    EXPECT_EQ(S_OK, request->MarkCancelable(mCallback.get()));
    EXPECT_TRUE(request->cancel());
    EXPECT_EQ(1, mCallback->calls);
    EXPECT_EQ(CANCELLED, request->waitForCompletion({})->status);

    // The cancellation took the request: no unmark, no second cancel.
    EXPECT_FALSE(request->cancel());
    EXPECT_EQ(1, mCallback->calls);
    EXPECT_TRUE(mFramework->errors().empty());
    // The request released the callback when it completed.
    EXPECT_EQ(1u, mCallback->referenceCount());
}

TEST_F(FrameworkRequestTest, UnmarkAnswersAbortedOnlyWhenACancellationTookTheRequest)
{
    // Unmarked before the cancellation: the driver keeps it, the cancel only flags it.
    auto kept = makeRequest();
    EXPECT_EQ(S_OK, kept->MarkCancelable(mCallback.get()));
    EXPECT_EQ(S_OK, kept->UnmarkCancelable());
    EXPECT_TRUE(kept->cancel());
    EXPECT_EQ(0, mCallback->calls);
    EXPECT_FALSE(kept->isCompleted());
    kept->CompleteWithInformation(S_OK, 0);

    // Cancelled while marked: unmarking fails, the callback completed it.
    auto taken = makeRequest();
    EXPECT_EQ(S_OK, taken->MarkCancelable(mCallback.get()));
    taken->cancel();
    EXPECT_EQ(ABORTED, taken->UnmarkCancelable());
    EXPECT_EQ(1, mCallback->calls);
    EXPECT_EQ(CANCELLED, taken->waitForCompletion({})->status);
    EXPECT_TRUE(mFramework->errors().empty());
}

TEST_F(FrameworkRequestTest, UnmarkOfARequestThatIsNotMarkedIsReportedAndLeavesItToTheDriver)
{
    const struct
    {
        const char* name;
        std::function<void(FrameworkIoRequest&, IRequestCallbackCancel*)> before;
        std::string error;
    } cases[] = {
        {"never marked", [](FrameworkIoRequest&, IRequestCallbackCancel*) {},
         "IWDFIoRequest::UnmarkCancelable: IWDFIoRequest 1 (I/O control 0x310028) is not marked "
         "cancelable"},
        {"unmarked already",
         [](FrameworkIoRequest& r, IRequestCallbackCancel* callback) {
             ASSERT_EQ(S_OK, r.MarkCancelable(callback));
             ASSERT_EQ(S_OK, r.UnmarkCancelable());
         },
         "IWDFIoRequest::UnmarkCancelable: IWDFIoRequest 1 (I/O control 0x310028) is not marked "
         "cancelable"},
        // The framework refuses to mark a request that was cancelled; no
        // callback will ever complete it.
        {"cancelled before it could be marked",
         [](FrameworkIoRequest& r, IRequestCallbackCancel* callback) {
             ASSERT_TRUE(r.cancel());
             ASSERT_EQ(ABORTED, r.MarkCancelable(callback));
         },
         "IWDFIoRequest::UnmarkCancelable: IWDFIoRequest 1 (I/O control 0x310028) is not marked "
         "cancelable (it was cancelled while not marked)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto framework = Framework::create();
        auto callback = makeComObject<CancelCallback>();
        auto request = framework->make<FrameworkIoRequest>(ULONG{0x310028}, std::vector<BYTE>{},
                                                           SIZE_T{0});
        c.before(*request, callback.get());

        EXPECT_EQ(S_OK, request->UnmarkCancelable());
        EXPECT_EQ(std::vector<std::string>{c.error}, framework->errors());
        // The driver completes it, as the answer tells it to.
        EXPECT_FALSE(request->isCompleted());
        request->Complete(CANCELLED);
        EXPECT_EQ(CANCELLED, request->waitForCompletion({})->status);
        EXPECT_EQ(0, callback->calls);
        EXPECT_EQ(1u, framework->errors().size());
    }
}

TEST_F(FrameworkRequestTest, ExceptionFromOnCancelIsReportedAndTheRequestCompletedOnce)
{
    using Fault = CancelCallback::Fault;
    const struct
    {
        const char* name;
        Fault fault;
        HRESULT status;
        std::string error;
    } cases[] = {
        {"throws before completing", Fault::THROW_BEFORE_COMPLETING, E_UNEXPECTED,
         "OnCancel of IWDFIoRequest 1 (I/O control 0x310028) let an exception escape: no "
         "cancelling today"},
        {"throws after completing", Fault::THROW_AFTER_COMPLETING, CANCELLED,
         "OnCancel of IWDFIoRequest 1 (I/O control 0x310028) let an exception escape: completed, "
         "then failed"},
        {"throws no standard exception", Fault::THROW_NON_STANDARD, E_UNEXPECTED,
         "OnCancel of IWDFIoRequest 1 (I/O control 0x310028) let an exception escape"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto framework = Framework::create();
        auto callback = makeComObject<CancelCallback>(c.fault);
        auto request = framework->make<FrameworkIoRequest>(ULONG{0x310028}, std::vector<BYTE>{},
                                                           SIZE_T{0});
        ASSERT_EQ(S_OK, request->MarkCancelable(callback.get()));

        EXPECT_TRUE(request->cancel());
        EXPECT_EQ(1, callback->calls);
        EXPECT_EQ(c.status, request->waitForCompletion({})->status);
        // Reported once; no second completion.
        EXPECT_EQ(std::vector<std::string>{c.error}, framework->errors());
        EXPECT_FALSE(request->cancel());
        EXPECT_EQ(ABORTED, request->UnmarkCancelable());
    }
}

TEST_F(FrameworkRequestTest, UseAfterCompletionIsReportedAndChangesNothing)
{
    auto request = makeRequest({}, 4);
    ComPtr<IWDFMemory> output;
    request->GetOutputMemory(output.put());
    const BYTE bytes[] = {1, 2, 3, 4};
    ASSERT_EQ(S_OK, output->CopyFromBuffer(0, bytes, 4));
    request->CompleteWithInformation(S_OK, 4);

    request->Complete(E_FAIL);
    EXPECT_FALSE(request->cancel());
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE), request->MarkCancelable(mCallback.get()));
    const BYTE late[] = {9};
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE), output->CopyFromBuffer(0, late, 1));

    const auto result = request->waitForCompletion({});
    EXPECT_EQ(S_OK, result->status);
    EXPECT_EQ((std::vector<BYTE>{1, 2, 3, 4}), result->output);
    const std::vector<std::string> expected = {
        "IWDFIoRequest 1 (I/O control 0x310028) completed a second time (status 0x80004005); "
        "the first completion (status 0x00000000) stands",
        "IWDFIoRequest::MarkCancelable: IWDFIoRequest 1 (I/O control 0x310028) is completed "
        "already",
        "IWDFMemory::CopyFromBuffer: IWDFIoRequest 1 (I/O control 0x310028) is completed already",
    };
    EXPECT_EQ(expected, mFramework->errors());
}

TEST_F(FrameworkRequestTest, InputMemoryIsReadOnlyAndMissingBuffersHaveNoMemory)
{
    auto request = makeRequest({7, 8, 9}, 0);
    ComPtr<IWDFMemory> input;
    ComPtr<IWDFMemory> output;
    request->GetInputMemory(input.put());
    request->GetOutputMemory(output.put());
    ASSERT_TRUE(input);
    EXPECT_FALSE(output);

    SIZE_T size = 0;
    const auto* bytes = static_cast<const BYTE*>(input->GetDataBuffer(&size));
    EXPECT_EQ((std::vector<BYTE>{7, 8, 9}), std::vector<BYTE>(bytes, bytes + size));
    const BYTE one = 1;
    EXPECT_EQ(E_ACCESSDENIED, input->CopyFromBuffer(0, &one, 1));
    EXPECT_EQ(7, bytes[0]);
    EXPECT_EQ(1u, mFramework->errors().size());
}
