#include <platform/AtlModule.h>
#include <platform/Umdf.h>
#include <platform/Win32Module.h>

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace {

// {9A1E7C52-3D04-4B6F-A8E2-71C5D0F3B496}
constexpr CLSID CLSID_Counted = {0x9A1E7C52, 0x3D04, 0x4B6F, {0xA8, 0xE2, 0x71, 0xC5, 0xD0, 0xF3, 0xB4, 0x96}};
// {2C8F4E17-65A9-4D30-B1E6-0F97A2C8D453}
constexpr CLSID CLSID_Throwing = {0x2C8F4E17, 0x65A9, 0x4D30, {0xB1, 0xE6, 0x0F, 0x97, 0xA2, 0xC8, 0xD4, 0x53}};
// {E4B3A291-8C7D-4F65-9E0A-3B2C1D4F5A68}
constexpr CLSID CLSID_Unknown = {0xE4B3A291, 0x8C7D, 0x4F65, {0x9E, 0x0A, 0x3B, 0x2C, 0x1D, 0x4F, 0x5A, 0x68}};

int gLiving = 0;
int gThrow = 0; // 1: std::bad_alloc, 2: another exception

class Counted : public CComObjectRootEx<CComMultiThreadModel>,
                public CComCoClass<Counted, &CLSID_Counted>,
                public IDriverEntry
{
public:
    BEGIN_COM_MAP(Counted)
        COM_INTERFACE_ENTRY(IDriverEntry)
    END_COM_MAP()

    Counted() { ++gLiving; }
    virtual ~Counted() { --gLiving; }

    HRESULT OnInitialize(IWDFDriver*) override { return S_OK; }
    HRESULT OnDeviceAdd(IWDFDriver*, IWDFDeviceInitialize*) override { return S_OK; }
    void OnDeinitialize(IWDFDriver*) override {}
};

class Throwing : public CComObjectRootEx<CComMultiThreadModel>,
                 public CComCoClass<Throwing, &CLSID_Throwing>,
                 public IDriverEntry
{
public:
    BEGIN_COM_MAP(Throwing)
        COM_INTERFACE_ENTRY(IDriverEntry)
    END_COM_MAP()

    Throwing()
    {
        if (gThrow == 1)
            throw std::bad_alloc();
        throw std::runtime_error("cannot start a thread");
    }
    virtual ~Throwing() = default;

    HRESULT OnInitialize(IWDFDriver*) override { return S_OK; }
    HRESULT OnDeviceAdd(IWDFDriver*, IWDFDeviceInitialize*) override { return S_OK; }
    void OnDeinitialize(IWDFDriver*) override {}
};

BEGIN_OBJECT_MAP(TestObjectMap)
    OBJECT_ENTRY(CLSID_Counted, Counted)
    OBJECT_ENTRY(CLSID_Throwing, Throwing)
END_OBJECT_MAP()

class TestModule : public CAtlDllModuleT<TestModule>
{
public:
    TestModule() : CAtlDllModuleT<TestModule>(TestObjectMap) {}
};

} // namespace

TEST(AtlModuleTest, ServesOneCachedFactoryPerClassOfItsMap)
{
    {
        TestModule module;
        platform::ComPtr<IClassFactory> factory, again;
        ASSERT_EQ(S_OK, module.DllGetClassObject(CLSID_Counted, IID_IClassFactory, factory.putVoid()));
        ASSERT_EQ(S_OK, module.DllGetClassObject(CLSID_Counted, IID_IClassFactory, again.putVoid()));
        EXPECT_EQ(factory.get(), again.get());

        platform::ComPtr<IDriverEntry> object;
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IDriverEntry, object.putVoid()));
        EXPECT_EQ(1, gLiving);
        EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IClassFactory, again.putVoid()));
        EXPECT_EQ(1, gLiving) << "an object made for an interface it lacks goes again";
        object.reset();
        EXPECT_EQ(0, gLiving);

        void* none = &none;
        EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, module.DllGetClassObject(CLSID_Unknown, IID_IClassFactory, &none));
        EXPECT_EQ(nullptr, none);
        EXPECT_EQ(E_POINTER, module.DllGetClassObject(CLSID_Counted, IID_IClassFactory, nullptr));
        EXPECT_EQ(E_NOINTERFACE, module.DllGetClassObject(CLSID_Counted, IID_IDriverEntry, &none));
        EXPECT_EQ(TRUE, module.DllMain(DLL_PROCESS_ATTACH, nullptr));
    }
    EXPECT_EQ(nullptr, TestObjectMap[0].pCF) << "the module releases its cached factories";
}

TEST(AtlModuleTest, AConstructorsExceptionStaysInsideTheFactory)
{
    TestModule module;
    platform::ComPtr<IClassFactory> factory;
    ASSERT_EQ(S_OK, module.DllGetClassObject(CLSID_Throwing, IID_IClassFactory, factory.putVoid()));
    for (const auto& [kind, expected] : {std::pair{1, E_OUTOFMEMORY}, std::pair{2, E_FAIL}})
    {
        gThrow = kind;
        void* object = &object;
        EXPECT_EQ(expected, factory->CreateInstance(nullptr, IID_IDriverEntry, &object));
        EXPECT_EQ(nullptr, object);
    }
    platform::ComPtr<IUnknown> outer = factory.as<IUnknown>();
    void* object = nullptr;
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(outer.get(), IID_IDriverEntry, &object));
}
