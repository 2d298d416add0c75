#include <platform/ComObject.h>
#include <platform/Umdf.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using platform::ComObject;
using platform::ComPtr;

namespace {

// An object with two interfaces that tells when it is destroyed.
class Probe final : public ComObject<IPnpCallbackHardware, IRequestCallbackCancel>
{
public:
    explicit Probe(bool& destroyed) : mDestroyed(destroyed) {}
    ~Probe() override { mDestroyed = true; }

    HRESULT OnPrepareHardware(IWDFDevice*) override { return S_OK; }
    HRESULT OnReleaseHardware(IWDFDevice*) override { return S_OK; }
    void OnCancel(IWDFIoRequest*) override {}

private:
    bool& mDestroyed;
};

} // namespace

TEST(ComTest, QueryInterfaceAnswersTheListedInterfacesWithOneIdentity)
{
    bool destroyed = false;
    {
        auto probe = platform::makeComObject<Probe>(destroyed);
        const auto hardware = probe.as<IPnpCallbackHardware>();
        const auto cancel = probe.as<IRequestCallbackCancel>();
        ASSERT_TRUE(hardware);
        ASSERT_TRUE(cancel);
        EXPECT_EQ(3u, probe->referenceCount());

        // IUnknown through either interface is the same pointer.
        EXPECT_EQ(hardware.as<IUnknown>(), cancel.as<IUnknown>());

        void* none = reinterpret_cast<void*>(1);
        EXPECT_EQ(E_NOINTERFACE, probe->QueryInterface(IID_IPnpCallback, &none));
        EXPECT_EQ(nullptr, none);
        EXPECT_EQ(E_POINTER, probe->QueryInterface(IID_IUnknown, nullptr));
        EXPECT_EQ(3u, probe->referenceCount());
    }
    EXPECT_TRUE(destroyed);
}

TEST(ComTest, ReferenceCountIsExactUnderConcurrentAddRefAndRelease)
{
    bool destroyed = false;
    auto probe = platform::makeComObject<Probe>(destroyed);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&probe] {
            for (int i = 0; i < 20000; ++i)
            {
                ComPtr<Probe> copy(probe);
                copy.as<IRequestCallbackCancel>();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(1u, probe->referenceCount());
    EXPECT_FALSE(destroyed);
    probe.reset();
    EXPECT_TRUE(destroyed);
}

TEST(ComTest, ResultsAndIdsHaveTheirDocumentedValues)
{
    const struct { DWORD error; std::uint32_t hr; } cases[] = {
        {ERROR_SUCCESS, 0x00000000}, {ERROR_GEN_FAILURE, 0x8007001F},
        {ERROR_NOT_SUPPORTED, 0x80070032}, {ERROR_CANCELLED, 0x800704C7},
        {ERROR_INVALID_PARAMETER, 0x80070057},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(static_cast<HRESULT>(c.hr), HRESULT_FROM_WIN32(c.error));
    }
    EXPECT_TRUE(FAILED(E_INVALIDARG));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));

    EXPECT_EQ("{00000001-0000-0000-C000-000000000046}", platform::guidToString(IID_IClassFactory));
    EXPECT_EQ(IID_IWDFIoRequest,
              platform::guidFromString(platform::guidToString(IID_IWDFIoRequest)).value());
    EXPECT_EQ(IID_IClassFactory,
              platform::guidFromString("00000001-0000-0000-c000-000000000046").value());
    for (const char* bad : {"", "{00000001-0000-0000-C000-00000000004}",
                            "{00000001-0000-0000-C000-00000000004G}",
                            "{00000001+0000-0000-C000-000000000046}"})
        EXPECT_FALSE(platform::guidFromString(bad).has_value()) << bad;
}
