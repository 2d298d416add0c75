// The reader device under the driver host: its creation and lifecycle, the
// control-code dispatch, attributes, state and protocol, the output-size
// checks, and requests whose handler meets an exception.

#include "ReaderDevice.h"

#include <CMyIoQueue.h>

#include <Foundation/LogManager.h>

#include <kestrova/Logger.h>

#include <platform/NtStatus.h>

#include "Foundation/LogLines.h"
#include "support/FailingChannel.h"
#include "support/LogCapture.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

using namespace reader_device_testing;
using kestrova::PRIO_DEBUG;
using kestrova::PRIO_TRACE;
using kestrova::windows::pcsc::CMyDevice;
using kestrova::windows::pcsc::CMyIoQueue;
using kestrova::windows::pcsc::Configurator;
using testing_logs::loggedAt;

namespace {

const HRESULT NOT_SUPPORTED = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
const HRESULT GEN_FAILURE = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
const HRESULT INSUFFICIENT_BUFFER = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

Bytes text(const char* s, bool withZero)
{
    Bytes bytes(s, s + std::strlen(s));
    if (withZero)
        bytes.push_back(0);
    return bytes;
}

Bytes withValue(ULONG id, ULONG value)
{
    Bytes input = le32(id);
    const Bytes tail = le32(value);
    input.insert(input.end(), tail.begin(), tail.end());
    return input;
}

struct Case
{
    const char* name;
    ULONG code;
    Bytes input;
    SIZE_T outputSize;
    HRESULT status;
    Bytes output; // the information is its size
};

void expectCases(const std::function<RequestResult(const Case&)>& run, const std::vector<Case>& cases)
{
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const RequestResult result = run(c);
        EXPECT_EQ(c.status, result.status);
        EXPECT_EQ(c.output.size(), result.information);
        EXPECT_EQ(c.output, result.output);
    }
}

/// A framework device that only records the queue it is asked for.
class RecordingDevice final : public platform::ComObject<IWDFDevice>
{
public:
    HRESULT CreateDeviceInterface(REFGUID, LPCWSTR) override { return S_OK; }
    HRESULT CreateIoQueue(IUnknown* callbacks, BOOL, WDF_IO_QUEUE_DISPATCH_TYPE, BOOL, BOOL,
                          IWDFIoQueue** queue) override
    {
        *queue = nullptr;
        mCallbacks = ComPtr<IUnknown>(callbacks);
        return S_OK;
    }
    ComPtr<IUnknown> mCallbacks;
};

} // namespace

using CMyDeviceTest = ReaderDeviceTest;

TEST_F(CMyDeviceTest, MakesTheReaderDeviceAndItsParallelQueueAndLeavesNoReferenceAtShutDown)
{
    const auto interfaces = mHost->deviceInterfaces();
    ASSERT_EQ(1u, interfaces.size());
    EXPECT_EQ(GUID_DEVINTERFACE_SMARTCARD_READER, interfaces[0].interfaceClass);
    EXPECT_EQ(u"", interfaces[0].referenceString);
    EXPECT_TRUE(mHost->powerPolicyOwner());
    {
        const auto queue = mHost->device()->defaultQueue();
        ASSERT_TRUE(queue);
        EXPECT_FALSE(queue->powerManaged());
        EXPECT_TRUE(queue->allowZeroLengthRequests());

        // Exactly the three callback interfaces, one identity.
        const ComPtr<IUnknown> callbacks = mHost->device()->callbacks();
        EXPECT_TRUE(callbacks.as<IPnpCallbackHardware>());
        EXPECT_TRUE(callbacks.as<IPnpCallback>());
        EXPECT_TRUE(callbacks.as<IRequestCallbackCancel>());
        EXPECT_FALSE(callbacks.as<IQueueCallbackDeviceIoControl>());
        EXPECT_FALSE(callbacks.as<IDriverEntry>());
        EXPECT_EQ(callbacks, callbacks.as<IRequestCallbackCancel>().as<IUnknown>());
    }
    // Requests on many threads at once take and drop references of their own.
    std::vector<IoControl> requests;
    for (int i = 0; i < 32; ++i)
        requests.push_back(send(IOCTL_SMARTCARD_GET_STATE, {}, 4));
    for (const IoControl& request : requests)
        EXPECT_EQ(S_OK, waitFor(request).status);

    EXPECT_EQ(std::vector<std::string>{}, mHost->stop());
    EXPECT_TRUE(mHost->liveObjects().empty());
}

TEST_F(CMyDeviceTest, CreateInstanceRefusesMissingArguments)
{
    EXPECT_EQ(E_INVALIDARG, CMyDevice::CreateInstance(nullptr, nullptr));
    const auto device = platform::makeComObject<RecordingDevice>();
    CComObject<CMyDevice>* raw = nullptr;
    ASSERT_EQ(S_OK, CComObject<CMyDevice>::CreateInstance(&raw));
    const ComPtr<CComObject<CMyDevice>> myDevice(raw);
    EXPECT_EQ(E_INVALIDARG, CMyIoQueue::CreateInstance(nullptr, myDevice.get()));
    EXPECT_EQ(E_INVALIDARG, CMyIoQueue::CreateInstance(device.get(), nullptr));
}

TEST_F(CMyDeviceTest, AQueueCallWithoutQueueIsCompletedAsInvalidData)
{
    const auto device = platform::makeComObject<RecordingDevice>();
    CComObject<CMyDevice>* raw = nullptr;
    ASSERT_EQ(S_OK, CComObject<CMyDevice>::CreateInstance(&raw));
    const ComPtr<CComObject<CMyDevice>> myDevice(raw);
    ASSERT_EQ(S_OK, CMyIoQueue::CreateInstance(device.get(), myDevice.get()));
    const auto queue = device->mCallbacks.as<IQueueCallbackDeviceIoControl>();
    ASSERT_TRUE(queue);
    EXPECT_FALSE(device->mCallbacks.as<IPnpCallback>());

    const auto framework = platform::umdf::Framework::create();
    const auto request = framework->make<platform::umdf::FrameworkIoRequest>(
        IOCTL_SMARTCARD_GET_STATE, Bytes{}, SIZE_T{4});
    queue->OnDeviceIoControl(nullptr, request.get(), IOCTL_SMARTCARD_GET_STATE, 0, 4);
    const auto result = request->waitForCompletion(std::chrono::milliseconds(0));
    ASSERT_TRUE(result);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), result->status);
    EXPECT_EQ(0u, result->information);
    queue->OnDeviceIoControl(nullptr, nullptr, IOCTL_SMARTCARD_GET_STATE, 0, 4); // nothing to do
    EXPECT_TRUE(framework->errors().empty());
}

TEST_F(CMyDeviceTest, ServesAttributesAndRefusesWhatItDoesNotServe)
{
    const auto run = [this](const Case& c) { return ioctl(c.code, c.input, c.outputSize); };
    expectCases(run, {
        {"vendor name into 100", IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_VENDOR_NAME), 100, S_OK,
         text("kestrova", true)},
        {"vendor name cut to 4", IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_VENDOR_NAME), 4, S_OK,
         text("kest", false)},
        {"vendor name without room for its zero", IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_VENDOR_NAME), 8,
         S_OK, text("kestrova", false)},
        {"IFD type", IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_VENDOR_IFD_TYPE), 100, S_OK,
         text("Tessaline 0001", true)},
        {"friendly name", IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_DEVICE_FRIENDLY_NAME_A), 100, S_OK,
         text("kestrova Tessaline", true)},
        {"characteristics", IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_CHARACTERISTICS), 4, S_OK, le32(0)},
        {"device unit", IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_DEVICE_UNIT), 16, S_OK, le32(0)},
        {"protocol type", IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_CURRENT_PROTOCOL_TYPE), 4, S_OK,
         le32(2)},
        {"ATR without a card", IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_ATR_STRING), 64, STATUS_NO_MEDIA, {}},
        {"wide friendly name", IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_DEVICE_FRIENDLY_NAME_W), 100,
         NOT_SUPPORTED, {}},
        {"attribute id of three bytes", IOCTL_SMARTCARD_GET_ATTRIBUTE, {0x00, 0x01, 0x01}, 100, NOT_SUPPORTED, {}},
        {"no attribute id", IOCTL_SMARTCARD_GET_ATTRIBUTE, {}, 100, NOT_SUPPORTED, {}},
        {"in use, any value", IOCTL_SMARTCARD_SET_ATTRIBUTE, withValue(SCARD_ATTR_DEVICE_IN_USE, 1), 0, S_OK, {}},
        {"in use, id alone", IOCTL_SMARTCARD_SET_ATTRIBUTE, le32(SCARD_ATTR_DEVICE_IN_USE), 8, S_OK, {}},
        {"set vendor name", IOCTL_SMARTCARD_SET_ATTRIBUTE, withValue(SCARD_ATTR_VENDOR_NAME, 0), 0, NOT_SUPPORTED,
         {}},
        {"set without id", IOCTL_SMARTCARD_SET_ATTRIBUTE, {}, 0, NOT_SUPPORTED, {}},
        {"state without a card", IOCTL_SMARTCARD_GET_STATE, {}, 4, S_OK, le32(SCARD_ABSENT)},
        {"protocol without a card", IOCTL_SMARTCARD_SET_PROTOCOL, le32(2), 0, STATUS_NO_MEDIA, {}},
        {"transmit without a card", IOCTL_SMARTCARD_TRANSMIT, transmitInput(selectApplicationBytes()), 258,
         STATUS_NO_MEDIA, {}},
        {"power code 3", IOCTL_SMARTCARD_POWER, le32(3), 64, NOT_SUPPORTED, {}},
        {"power without code", IOCTL_SMARTCARD_POWER, {}, 64, NOT_SUPPORTED, {}},
        {"absent without a card", IOCTL_SMARTCARD_IS_ABSENT, {}, 0, S_OK, {}},
        {"confiscate", IOCTL_SMARTCARD_CONFISCATE, {}, 4, NOT_SUPPORTED, {}},
        {"eject", IOCTL_SMARTCARD_EJECT, {}, 4, NOT_SUPPORTED, {}},
        {"swallow", IOCTL_SMARTCARD_SWALLOW, {}, 4, NOT_SUPPORTED, {}},
        {"last error", IOCTL_SMARTCARD_GET_LAST_ERROR, {}, 4, NOT_SUPPORTED, {}},
        {"performance counter", IOCTL_SMARTCARD_GET_PERF_CNTR, {}, 4, NOT_SUPPORTED, {}},
        {"unknown function", SCARD_CTL_CODE(17), le32(0), 4, NOT_SUPPORTED, {}},
        {"another device type", 0x00220004, le32(0), 4, NOT_SUPPORTED, {}},
    });
}

TEST_F(CMyDeviceTest, WritesNothingIntoAnOutputThatIsTooSmallOrMissing)
{
    const auto run = [this](const Case& c) { return ioctl(c.code, c.input, c.outputSize); };
    expectCases(run, {
        {"number into 3", IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_DEVICE_UNIT), 3, INSUFFICIENT_BUFFER, {}},
        {"number into 0", IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_DEVICE_UNIT), 0, GEN_FAILURE, {}},
        {"text into 0", IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_VENDOR_NAME), 0, GEN_FAILURE, {}},
        {"state into 3", IOCTL_SMARTCARD_GET_STATE, {}, 3, INSUFFICIENT_BUFFER, {}},
        {"state into 0", IOCTL_SMARTCARD_GET_STATE, {}, 0, GEN_FAILURE, {}},
    });

    insertCard();
    ASSERT_EQ(S_OK, powerUp().status);
    const SIZE_T atrSize = cardAtr().size();
    const Bytes selectInput = transmitInput(selectApplicationBytes());
    expectCases(run, {
        {"ATR one byte short", IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_ATR_STRING), atrSize - 1,
         INSUFFICIENT_BUFFER, {}},
        {"ATR into 0", IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_ATR_STRING), 0, GEN_FAILURE, {}},
        {"ATR of a warm reset one byte short", IOCTL_SMARTCARD_POWER, le32(SCARD_WARM_RESET), atrSize - 1,
         INSUFFICIENT_BUFFER, {}},
        {"response one byte short", IOCTL_SMARTCARD_TRANSMIT, selectInput, 9, INSUFFICIENT_BUFFER, {}},
        {"response into 0", IOCTL_SMARTCARD_TRANSMIT, selectInput, 0, GEN_FAILURE, {}},
        {"ATR of a cold reset one byte short", IOCTL_SMARTCARD_POWER, le32(SCARD_COLD_RESET), atrSize - 1,
         INSUFFICIENT_BUFFER, {}},
        {"ATR of a cold reset into 0", IOCTL_SMARTCARD_POWER, le32(SCARD_COLD_RESET), 0, GEN_FAILURE, {}},
    });
    // The card answered all the same; the next request with room gets it all.
    const RequestResult select = ioctl(IOCTL_SMARTCARD_TRANSMIT, selectInput, 10);
    EXPECT_EQ(S_OK, select.status);
    EXPECT_EQ((Bytes{0x02, 0, 0, 0, 0x08, 0, 0, 0, 0x90, 0x00}), select.output);
}

TEST_F(CMyDeviceTest, ReportsTheStateByTheActiveCardAndItsConnection)
{
    const auto state = [this] { return ioctl(IOCTL_SMARTCARD_GET_STATE, {}, 4).output; };
    EXPECT_EQ(le32(SCARD_ABSENT), state());
    insertCard(cardsim::Generation::V4, false);
    EXPECT_EQ(le32(SCARD_ABSENT), state()) << "a card that is not the active card does not count";
    makeActive();
    EXPECT_EQ(le32(SCARD_SWALLOWED), state());
    ASSERT_EQ(S_OK, powerUp().status);
    EXPECT_EQ(le32(SCARD_SPECIFIC), state());
    ASSERT_EQ(S_OK, ioctl(IOCTL_SMARTCARD_POWER, le32(SCARD_POWER_DOWN), 0).status);
    EXPECT_EQ(le32(SCARD_SWALLOWED), state());
    ASSERT_EQ(S_OK, powerUp().status);
    mCard->pull();
    EXPECT_EQ(le32(SCARD_SWALLOWED), state()) << "the record still holds the card, the connection is gone";
    makeInactive();
    EXPECT_EQ(le32(SCARD_ABSENT), state());
}

TEST_F(CMyDeviceTest, AcceptsTheT1ProtocolAloneAndWritesNoOutput)
{
    insertCard();
    ASSERT_EQ(S_OK, powerUp().status);
    const auto run = [this](const Case& c) { return ioctl(c.code, c.input, c.outputSize); };
    expectCases(run, {
        {"T=1", IOCTL_SMARTCARD_SET_PROTOCOL, le32(SCARD_PROTOCOL_T1), 4, S_OK, {}},
        {"T=0 or T=1", IOCTL_SMARTCARD_SET_PROTOCOL, le32(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4,
         NOT_SUPPORTED, {}},
        {"T=0", IOCTL_SMARTCARD_SET_PROTOCOL, le32(SCARD_PROTOCOL_T0), 4, NOT_SUPPORTED, {}},
        {"no code", IOCTL_SMARTCARD_SET_PROTOCOL, {}, 4, NOT_SUPPORTED, {}},
    });
}

TEST_F(CMyDeviceTest, HandsOutTheAnswerToResetOfTheConnectedCardOrTheForcedOne)
{
    Configurator::instance()->setForcedAtr("3B00");
    insertCard();
    EXPECT_EQ(STATUS_NO_MEDIA, ioctl(IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_ATR_STRING), 64).status)
        << "a forced answer to reset needs a connected card as well";
    Configurator::instance()->setForcedAtr("");
    ASSERT_EQ(S_OK, powerUp().status);

    const auto atr = [this] { return ioctl(IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_ATR_STRING), 64); };
    RequestResult result = atr();
    EXPECT_EQ(S_OK, result.status);
    EXPECT_EQ(cardAtr(), result.output);
    Configurator::instance()->setForcedAtr("3B00");
    result = atr();
    EXPECT_EQ(S_OK, result.status);
    EXPECT_EQ((Bytes{0x3B, 0x00}), result.output);
}

// The card answers the handler's test of the connection, then is gone when
// its slot status is read: the slot status has no answer to reset.
TEST_F(CMyDeviceTest, AnAnswerToResetThatCannotBeReadFailsTheRequest)
{
    cardsim::Card& card = insertCard();
    ASSERT_EQ(S_OK, powerUp().status);
    LogCapture capture(PRIO_DEBUG);
    auto statusQueries = std::make_shared<int>(0);
    cardsim::Script pullOnSlotStatus;
    pullOnSlotStatus.reply = cardsim::Script::Reply::PULL_CARD;
    pullOnSlotStatus.applies = [statusQueries](const cardsim::Bytes& apdu) {
        return apdu == cardsim::Card::GET_STATUS && ++*statusQueries == 2;
    };
    card.setScript(pullOnSlotStatus);

    const RequestResult result = ioctl(IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_ATR_STRING), 64);
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, result.status);
    EXPECT_EQ(0u, result.information);
    EXPECT_TRUE(card.isPulled()) << "the second probe was the slot status's";
    EXPECT_TRUE(loggedAt(capture, "Error", "retrieving atr failed (kestrova::Exception: 'atr not set')"));
    EXPECT_TRUE(loggedAt(capture, "Error", "get attribute: SCARD_ATTR_ATR_STRING -> kestrovaSCC_GetATR() failed"));
}

TEST_F(CMyDeviceTest, ReleasesOnlyTheFrameworkDeviceItHolds)
{
    auto myDevice = device();
    kestrova::windows::pcsc::CMyDeviceTestPeer peer(*myDevice);
    IWDFDevice* const held = mHost->device().get();
    ASSERT_EQ(held, peer.heldDevice());
    const auto other = platform::makeComObject<RecordingDevice>();
    EXPECT_EQ(S_OK, myDevice->OnReleaseHardware(other.get()));
    EXPECT_EQ(held, peer.heldDevice());
    EXPECT_EQ(S_OK, myDevice->OnReleaseHardware(nullptr));
    EXPECT_EQ(held, peer.heldDevice());
    // The host's shut-down releases the one held, and finds no reference left.
}

TEST_F(CMyDeviceTest, LogsTheCodeAndTheBannerOfEveryKnownCode)
{
    LogCapture capture(PRIO_DEBUG);
    const struct
    {
        ULONG code;
        const char* codeLine;
        const char* banner;
        bool served;
    } cases[] = {
        {IOCTL_SMARTCARD_POWER, "IOCTL: code 0x310004", "**** IOCTL_SMARTCARD_POWER ****", true},
        {IOCTL_SMARTCARD_GET_ATTRIBUTE, "IOCTL: code 0x310008", "**** IOCTL_SMARTCARD_GET_ATTRIBUTE ****", true},
        {IOCTL_SMARTCARD_SET_ATTRIBUTE, "IOCTL: code 0x31000C", "**** IOCTL_SMARTCARD_SET_ATTRIBUTE ****", true},
        {IOCTL_SMARTCARD_CONFISCATE, "IOCTL: code 0x310010", "**** IOCTL_SMARTCARD_CONFISCATE ****", false},
        {IOCTL_SMARTCARD_TRANSMIT, "IOCTL: code 0x310014", "**** IOCTL_SMARTCARD_TRANSMIT ****", true},
        {IOCTL_SMARTCARD_EJECT, "IOCTL: code 0x310018", "**** IOCTL_SMARTCARD_EJECT ****", false},
        {IOCTL_SMARTCARD_SWALLOW, "IOCTL: code 0x31001C", "**** IOCTL_SMARTCARD_SWALLOW ****", false},
        {IOCTL_SMARTCARD_IS_ABSENT, "IOCTL: code 0x31002C", "**** IOCTL_SMARTCARD_IS_ABSENT ****", true},
        {IOCTL_SMARTCARD_SET_PROTOCOL, "IOCTL: code 0x310030", "**** IOCTL_SMARTCARD_SET_PROTOCOL ****", true},
        {IOCTL_SMARTCARD_GET_STATE, "IOCTL: code 0x310038", "**** IOCTL_SMARTCARD_GET_STATE ****", true},
        {IOCTL_SMARTCARD_GET_LAST_ERROR, "IOCTL: code 0x31003C", "**** IOCTL_SMARTCARD_GET_LAST_ERROR ***", false},
        {IOCTL_SMARTCARD_GET_PERF_CNTR, "IOCTL: code 0x310040", "**** IOCTL_SMARTCARD_GET_PERF_CNTR ****", false},
        {0x00ABCDEF, "IOCTL: code 0xABCDEF", nullptr, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.codeLine);
        capture.clear();
        ioctl(c.code, {}, 4);
        EXPECT_TRUE(loggedAt(capture, "Debug", c.codeLine));
        if (c.banner != nullptr)
        {
            EXPECT_TRUE(loggedAt(capture, "Debug", c.banner));
        }
        EXPECT_EQ(!c.served, loggedAt(capture, "Debug", "IOCTL: code not supported"));
    }
    capture.clear();
    ioctl(IOCTL_SMARTCARD_GET_ATTRIBUTE, {}, 4);
    EXPECT_TRUE(loggedAt(capture, "Debug", "get attribute: attribute ID FFFFFFFF"));
    EXPECT_TRUE(loggedAt(capture, "Debug", "get attribute: attribute ID not supported"));
    capture.clear();
    ioctl(IOCTL_SMARTCARD_GET_ATTRIBUTE, le32(SCARD_ATTR_VENDOR_NAME), 100);
    EXPECT_TRUE(loggedAt(capture, "Debug", "get attribute: attribute ID 10100"));
    EXPECT_TRUE(loggedAt(capture, "Debug", "get attribute: SCARD_ATTR_VENDOR_NAME -> \"kestrova\""));
}

// A handler that meets an exception still completes its request exactly
// once; the host's findings at tear-down include any second completion.
TEST_F(CMyDeviceTest, ARequestWhoseHandlerFailsIsCompletedOnce)
{
    insertCard();
    ASSERT_EQ(S_OK, powerUp().status);
    Poco::AutoPtr<FailingChannel> failing(new FailingChannel());
    kestrova::Logger::setLevel(PRIO_TRACE);
    kestrova::Logger::Impl::Manager::instance()->taps()->addChannel(failing);
    const struct
    {
        const char* failingLine;
        ULONG code;
        Bytes input;
        HRESULT status;
        SIZE_T information;
    } cases[] = {
        {"--> kestrova::windows::pcsc::CMyIoQueue::OnDeviceIoControl", IOCTL_SMARTCARD_GET_STATE, {},
         STATUS_INVALID_DEVICE_STATE, 0},
        {"IOCTL: code 0x310038", IOCTL_SMARTCARD_GET_STATE, {}, STATUS_INVALID_DEVICE_STATE, 0},
        {"get state: active ks-Card present and connected", IOCTL_SMARTCARD_GET_STATE, {},
         STATUS_INVALID_DEVICE_STATE, 0},
        {"transmit: C-APDU:", IOCTL_SMARTCARD_TRANSMIT, transmitInput(selectApplicationBytes()),
         STATUS_INVALID_DEVICE_STATE, 0},
        {"is absent: active ks-Card present -> leave", IOCTL_SMARTCARD_IS_ABSENT, {},
         STATUS_INVALID_DEVICE_STATE, 0},
        // Failures after the completion change nothing.
        {"freshly connected to active ks-Card", IOCTL_SMARTCARD_POWER, le32(SCARD_COLD_RESET), S_OK,
         cardAtr().size()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.failingLine);
        failing->failOn(c.failingLine);
        const RequestResult result = ioctl(c.code, c.input, 64);
        EXPECT_EQ(c.status, result.status);
        EXPECT_EQ(c.information, result.information);
    }
    failing->failOn("");
    {
        auto myDevice = device();
        kestrova::windows::pcsc::CMyDeviceTestPeer peer(*myDevice);
        EXPECT_TRUE(peer.buffersEmpty()) << "a failed transmit leaves nothing behind";
    }
    EXPECT_EQ(std::vector<std::string>{}, mHost->errors());
    kestrova::Logger::Impl::Manager::instance()->taps()->removeChannel(failing);
}
