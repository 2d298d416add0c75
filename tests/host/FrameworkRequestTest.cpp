#include <platform/UmdfFramework.h>

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::umdf;

namespace {

// A driver's cancel callback that completes the request as cancelled.
class CancelCallback final : public ComObject<IRequestCallbackCancel>
{
public:
    void OnCancel(IWDFIoRequest* request) override
    {
        ++calls;
        request->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_CANCELLED), 0);
    }
    int calls = 0;
};

// A request as the framework hands it to a driver, outside any host.
class FrameworkRequestTest : public ::testing::Test
{
protected:
    ComPtr<FrameworkIoRequest> makeRequest(std::vector<BYTE> input = {}, SIZE_T outputSize = 0)
    {
        return makeComObject<FrameworkIoRequest>(mFramework, 0x310028, std::move(input),
                                                 outputSize);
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
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CANCELLED), request->waitForCompletion({})->status);

    // The cancellation took the request: no unmark, no second cancel.
    EXPECT_FALSE(request->cancel());
    EXPECT_EQ(1, mCallback->calls);
    EXPECT_TRUE(mFramework->errors().empty());
    // The request released the callback when it completed.
    EXPECT_EQ(1u, mCallback->referenceCount());
}

TEST_F(FrameworkRequestTest, MarkAndUnmarkAnswerWhetherACancellationHasTheRequest)
{
    // Cancelled before it was marked: marking is refused, no callback comes.
    auto early = makeRequest();
    EXPECT_TRUE(early->cancel());
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), early->MarkCancelable(mCallback.get()));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), early->UnmarkCancelable());
    EXPECT_EQ(0, mCallback->calls);
    early->Complete(HRESULT_FROM_WIN32(ERROR_CANCELLED));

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
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), taken->UnmarkCancelable());
    EXPECT_EQ(1, mCallback->calls);
    EXPECT_TRUE(mFramework->errors().empty());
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
