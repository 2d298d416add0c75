#include <platform/EventTrace.h>
#include <platform/testing/TraceController.h>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr GUID CONTROL = {0x6D1F4C2A, 0x5B7E, 0x4A39, {0x91, 0x0C, 0x2E, 0x47, 0xB8, 0x15, 0xD3, 0x6F}};
constexpr GUID OTHER = {0x6D1F4C2A, 0x5B7E, 0x4A39, {0x91, 0x0C, 0x2E, 0x47, 0xB8, 0x15, 0xD3, 0x70}};

// A provider as a driver writes one: it keeps what the controller enabled
// and answers anything but enable and disable with ERROR_INVALID_PARAMETER.
struct Provider
{
    TRACEHANDLE logger = 0;
    UCHAR level = 0;
    ULONG flags = 0;
    std::vector<WMIDPREQUESTCODE> requests;

    static ULONG control(WMIDPREQUESTCODE code, PVOID context, ULONG*, PVOID buffer)
    {
        auto* self = static_cast<Provider*>(context);
        self->requests.push_back(code);
        switch (code)
        {
        case WMI_ENABLE_EVENTS:
            self->logger = GetTraceLoggerHandle(buffer);
            self->level = GetTraceEnableLevel(self->logger);
            self->flags = GetTraceEnableFlags(self->logger);
            return ERROR_SUCCESS;
        case WMI_DISABLE_EVENTS:
            self->logger = 0;
            self->level = 0;
            self->flags = 0;
            return ERROR_SUCCESS;
        default:
            return ERROR_INVALID_PARAMETER;
        }
    }
};

class EventTraceTest : public ::testing::Test
{
protected:
    ~EventTraceTest() override
    {
        for (const auto& registration : platform::testing::traceRegistrations())
            UnregisterTraceGuids(registration.handle);
        platform::testing::forgetEndedTraceRegistrations();
    }

    TRACEHANDLE registerProvider()
    {
        TRACE_GUID_REGISTRATION traceGuid{&CONTROL, nullptr};
        TRACEHANDLE handle = 0;
        EXPECT_EQ(ERROR_SUCCESS, RegisterTraceGuidsA(&Provider::control, &mProvider, &CONTROL, 1,
                                                     &traceGuid, nullptr, nullptr, &handle));
        EXPECT_NE(nullptr, traceGuid.RegHandle);
        return handle;
    }

    Provider mProvider;
};

} // namespace

TEST_F(EventTraceTest, RecordsTheRegistrationAsGiven)
{
    const TRACEHANDLE handle = registerProvider();
    EXPECT_NE(0u, handle);
    auto records = platform::testing::traceRegistrations();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(handle, records[0].handle);
    EXPECT_EQ(&Provider::control, records[0].callback);
    EXPECT_EQ(&mProvider, records[0].context);
    EXPECT_EQ(CONTROL, records[0].controlGuid);
    ASSERT_EQ(1u, records[0].traceGuids.size());
    EXPECT_EQ(CONTROL, records[0].traceGuids[0]);
    EXPECT_EQ(std::nullopt, records[0].mofImagePath);
    EXPECT_EQ(std::nullopt, records[0].mofResourceName);
    EXPECT_TRUE(records[0].registered);

    EXPECT_EQ(ERROR_SUCCESS, UnregisterTraceGuids(handle));
    EXPECT_EQ(ERROR_INVALID_HANDLE, UnregisterTraceGuids(handle));
    records = platform::testing::traceRegistrations();
    ASSERT_EQ(1u, records.size());
    EXPECT_FALSE(records[0].registered);
    EXPECT_TRUE(mProvider.requests.empty()) << "no controller asked anything";
}

TEST_F(EventTraceTest, ControllerEnablesDisablesAndAsksTheProvider)
{
    const TRACEHANDLE handle = registerProvider();
    TRACEHANDLE session = 0;
    EXPECT_EQ(ERROR_SUCCESS, platform::testing::enableTrace(CONTROL, 4, 0x3, &session));
    EXPECT_EQ(session, mProvider.logger);
    EXPECT_EQ(4, mProvider.level);
    EXPECT_EQ(0x3u, mProvider.flags);

    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              platform::testing::sendTraceRequest(CONTROL, WMI_EXECUTE_METHOD));
    EXPECT_EQ(ERROR_SUCCESS, platform::testing::disableTrace(CONTROL));
    EXPECT_EQ(0u, mProvider.logger);
    EXPECT_EQ(0, GetTraceEnableLevel(session));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_EQ((std::vector<WMIDPREQUESTCODE>{WMI_ENABLE_EVENTS, WMI_EXECUTE_METHOD,
                                              WMI_DISABLE_EVENTS}),
              mProvider.requests);

    // Another provider's GUID, and the provider after its unregistration, get nothing.
    EXPECT_EQ(std::nullopt, platform::testing::enableTrace(OTHER, 4, 0));
    UnregisterTraceGuids(handle);
    EXPECT_EQ(std::nullopt, platform::testing::enableTrace(CONTROL, 4, 0));
    EXPECT_EQ(3u, mProvider.requests.size());
}

TEST_F(EventTraceTest, RefusesIncompleteRegistrations)
{
    TRACE_GUID_REGISTRATION noGuid{nullptr, nullptr};
    TRACEHANDLE handle = 0;
    const struct
    {
        const char* name;
        WMIDPREQUEST callback;
        LPCGUID control;
        ULONG count;
        PTRACE_GUID_REGISTRATION traceGuids;
        PTRACEHANDLE out;
    } cases[] = {
        {"no callback", nullptr, &CONTROL, 0, nullptr, &handle},
        {"no control GUID", &Provider::control, nullptr, 0, nullptr, &handle},
        {"no handle", &Provider::control, &CONTROL, 0, nullptr, nullptr},
        {"counted but missing", &Provider::control, &CONTROL, 1, nullptr, &handle},
        {"registration without GUID", &Provider::control, &CONTROL, 1, &noGuid, &handle},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ERROR_INVALID_PARAMETER,
                  RegisterTraceGuidsA(c.callback, &mProvider, c.control, c.count, c.traceGuids,
                                      nullptr, nullptr, c.out));
    }
    EXPECT_TRUE(platform::testing::traceRegistrations().empty());
    EXPECT_EQ(INVALID_TRACE_HANDLE, GetTraceLoggerHandle(nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(0u, GetTraceEnableFlags(0x1234));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}
