// The library's entry points: the entry function, the class factory of the
// driver object, the tracing provider and the version record.

#include "DriverFixture.h"

#include "support/ThreadCount.h"

#include <platform/EventTrace.h>
#include <platform/UmdfFramework.h>
#include <platform/Win32Version.h>
#include <platform/testing/TraceController.h>

#include <Poco/Logger.h>

#include <filesystem>

namespace driver_testing {
namespace {

using DriverEntryTest = DriverFixture;

// {5D4C3B2A-1908-4F7E-8D6C-5B4A39281706}
constexpr CLSID CLSID_Other = {0x5D4C3B2A, 0x1908, 0x4F7E, {0x8D, 0x6C, 0x5B, 0x4A, 0x39, 0x28, 0x17, 0x06}};

ComPtr<IClassFactory> classFactory(const platform::host::DriverLibrary& library)
{
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(S_OK, library.getClassObject(CLSID_VirtualSCReaderDriver, IID_IClassFactory, factory.putVoid()));
    return factory;
}

ComPtr<IDriverEntry> makeDriver(const platform::host::DriverLibrary& library)
{
    ComPtr<IDriverEntry> driver;
    if (const auto factory = classFactory(library))
    {
        EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IDriverEntry, driver.putVoid()));
    }
    return driver;
}

TEST_F(DriverEntryTest, ConfiguresOnceAtTheFirstCallOfItsEntryFunction)
{
    const std::string otherLogFile = mLogDirectory.path() + "/other.log";
    {
        platform::host::DriverLibrary library(ORVALRD_PATH);
        EXPECT_EQ(1u, countInLog("logging configured"));
        EXPECT_EQ(1u, countInLog("reason code: 0x1"));
        EXPECT_EQ(1u, countInLog("DLL_PROCESS_ATTACH"));

        // A second configuration would write the log there.
        mRegistry.setString(DRIVER_KEY, "LogFile", otherLogFile);
        const LibraryHold hold(ORVALRD_PATH);
        const struct
        {
            DWORD reason;
            const char* code;
            const char* name;
        } calls[] = {
            {DLL_THREAD_ATTACH, "reason code: 0x2", "DLL_THREAD_ATTACH"},
            {DLL_THREAD_DETACH, "reason code: 0x3", "DLL_THREAD_DETACH"},
            {0xAB, "reason code: 0xAB", "unknown reason"},
        };
        for (const auto& call : calls)
        {
            SCOPED_TRACE(call.name);
            EXPECT_EQ(TRUE, hold.callDllMain(call.reason));
            EXPECT_EQ(1u, countInLog(call.code));
            EXPECT_EQ(1u, countInLog(call.name));
        }
    }
    EXPECT_EQ(1u, countInLog("DLL_PROCESS_DETACH"));
    EXPECT_EQ(1u, countInLog("logging configured"));
    EXPECT_FALSE(std::filesystem::exists(otherLogFile));
}

TEST_F(DriverEntryTest, RegistersItsTracingProviderWhileAttached)
{
    GUID controlGuid{};
    {
        platform::host::DriverLibrary library(ORVALRD_PATH);
        const auto registrations = platform::testing::traceRegistrations();
        ASSERT_EQ(1u, registrations.size());
        const auto& registration = registrations.front();
        EXPECT_TRUE(registration.registered);
        controlGuid = registration.controlGuid;
        EXPECT_NE(GUID{}, controlGuid);
        EXPECT_EQ(std::vector<GUID>{controlGuid}, registration.traceGuids);
        EXPECT_EQ(std::nullopt, registration.mofImagePath);
        EXPECT_EQ(std::nullopt, registration.mofResourceName);

        EXPECT_EQ(std::optional<ULONG>(ERROR_SUCCESS), platform::testing::enableTrace(controlGuid, 5, 0x3));
        for (const WMIDPREQUESTCODE code : {WMI_GET_ALL_DATA, WMI_ENABLE_COLLECTION, WMI_CAPTURE_STATE})
        {
            SCOPED_TRACE(code);
            EXPECT_EQ(std::optional<ULONG>(ERROR_INVALID_PARAMETER),
                      platform::testing::sendTraceRequest(controlGuid, code));
        }
        EXPECT_EQ(std::optional<ULONG>(ERROR_SUCCESS), platform::testing::disableTrace(controlGuid));
    }
    const auto registrations = platform::testing::traceRegistrations();
    ASSERT_EQ(1u, registrations.size());
    EXPECT_FALSE(registrations.front().registered);
    EXPECT_EQ(std::nullopt, platform::testing::enableTrace(controlGuid, 5, 0x3));
}

TEST_F(DriverEntryTest, MakesDriverObjectsOnlyForItsOwnClass)
{
    // Building a driver object logs its constructor's trace line.
    setLogLevel("TRACE");
    const char* const constructed = "--> kestrova::windows::pcsc::CMyDriver::CMyDriver";
    platform::host::DriverLibrary library(ORVALRD_PATH);
    const testing_threads::NewThreads threads;

    void* object = &object;
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, library.getClassObject(CLSID_Other, IID_IClassFactory, &object));
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(E_POINTER, library.getClassObject(CLSID_VirtualSCReaderDriver, IID_IClassFactory, nullptr));
    EXPECT_EQ(0u, countInLog(constructed));

    const ComPtr<IClassFactory> factory = classFactory(library);
    ASSERT_TRUE(factory);
    EXPECT_EQ(factory.get(), classFactory(library).get()) << "one cached factory";
    ComPtr<IUnknown> outer = factory.as<IUnknown>();
    ComPtr<IDriverEntry> driver;
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(outer.get(), IID_IDriverEntry, driver.putVoid()));
    EXPECT_EQ(0u, countInLog(constructed));
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IClassFactory, driver.putVoid()));
    EXPECT_EQ(1u, countInLog(constructed));
    EXPECT_EQ(1u, countInLog("--> kestrova::windows::pcsc::CMyDriver::~CMyDriver"))
        << "a driver object asked for an interface it lacks goes again";
    EXPECT_EQ(0u, threads.waitForCount(0));

    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IDriverEntry, driver.putVoid()));
    EXPECT_EQ(2u, threads.waitForCount(2)) << "the pool's two threads";

    // A device add without its arguments makes no device.
    const auto framework = platform::umdf::Framework::create();
    const auto wdfDriver = framework->make<platform::umdf::FrameworkDriver>();
    const auto deviceInit = framework->make<platform::umdf::FrameworkDeviceInitialize>();
    EXPECT_EQ(E_INVALIDARG, driver->OnDeviceAdd(wdfDriver.get(), nullptr));
    EXPECT_EQ(E_INVALIDARG, driver->OnDeviceAdd(nullptr, deviceInit.get()));
    EXPECT_TRUE(wdfDriver->devices().empty());

    driver.reset();
    EXPECT_EQ(0u, threads.waitForCount(0));
}

// A driver whose pool has no thread left for its tasks: initialised a third
// time while the tasks of the first two initialisations still run.
TEST_F(DriverEntryTest, AnInitialisationThatCannotStartItsTasksFailsAndLeavesNothingRunning)
{
    setLogLevel("TRACE");
    mRegistry.setString(DRIVER_KEY, "LogFilter", "kestrova.Logger:TRACE");
    mSleeper.freeRunPauses();
    const testing_threads::NewThreads threads;
    {
        platform::host::DriverLibrary library(ORVALRD_PATH);
        ComPtr<IDriverEntry> driver = makeDriver(library);
        ASSERT_TRUE(driver);
        const auto framework = platform::umdf::Framework::create();
        const auto wdfDriver = framework->make<platform::umdf::FrameworkDriver>();
        ASSERT_EQ(S_OK, driver->OnInitialize(wdfDriver.get()));
        ASSERT_EQ(S_OK, driver->OnInitialize(wdfDriver.get()));
        const std::size_t stopsBefore = countInLog("stop standby detector");

        EXPECT_EQ(E_FAIL, driver->OnInitialize(wdfDriver.get()));
        const auto errors = logLinesWith("cannot start the driver's services");
        ASSERT_EQ(1u, errors.size());
        EXPECT_NE(std::string::npos, errors.front().find(", Error "));
        // Returned only once the four tasks had ended and the detector had
        // stopped; a third detection task never started.
        EXPECT_EQ(3u, countInLog("--> kestrova::windows::pcsc::CardDetectionTask::~CardDetectionTask"));
        EXPECT_EQ(2u, countInLog("--> kestrova::windows::pcsc::ConfigurationServiceTask::~ConfigurationServiceTask"));
        EXPECT_EQ(stopsBefore + 1, countInLog("stop standby detector"));
    }
    EXPECT_EQ(0u, threads.waitForCount(0));
}

// The library's log outputs are its own objects, in the hands of a logging
// framework that stays loaded: a line logged after the unload must not reach
// them.
TEST_F(DriverEntryTest, LeavesNothingOfItsOwnInTheLoggingFrameworkWhenUnloaded)
{
    {
        platform::host::DriverLibrary library(ORVALRD_PATH);
        ASSERT_EQ(1u, countInLog("DLL_PROCESS_ATTACH"));
    }
    const std::size_t lines = countInLog("");
    Poco::Logger::get("kestrova.pcsc.QZ").error("after the unload");
    Poco::Logger::root().error("after the unload");
    EXPECT_EQ(lines, countInLog(""));
}

TEST(DriverLibraryFileTest, TheClassIdsTextNamesTheClassId)
{
    EXPECT_EQ(KS_VIRTUAL_SC_READER_DRIVER_CLSID_TEXT, platform::guidToString(CLSID_VirtualSCReaderDriver));
}

TEST(DriverLibraryFileTest, CarriesTheProductVersion)
{
    const std::string path = ORVALRD_PATH;
    const std::u16string widePath(path.begin(), path.end());
    DWORD handle = 1;
    const DWORD size = GetFileVersionInfoSizeW(widePath.c_str(), &handle);
    ASSERT_NE(0u, size);
    std::vector<std::uint16_t> block((size + 1) / 2);
    ASSERT_TRUE(GetFileVersionInfoW(widePath.c_str(), 0, size, block.data()));
    LPVOID value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\ProductVersion", &value, &length));
    const auto* text = static_cast<const WCHAR*>(value);
    ASSERT_LT(0u, length);
    EXPECT_EQ(std::string(KS_PRODUCT_VERSION), std::string(text, text + length - 1));
}

} // namespace
} // namespace driver_testing
