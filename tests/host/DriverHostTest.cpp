#include <host/DriverHost.h>

#include <platform/Drives.h>
#include <platform/NtStatus.h>
#include <platform/SmartcardIoctl.h>

#include "driver/TestDriverControl.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <thread>

using namespace platform;
using namespace platform::host;
using namespace testdriver;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr CLSID CLSID_TestDriver = {0x786A8004, 0x4EE1, 0x49BE, {0xAF, 0x8F, 0xA9, 0xFF, 0x7B, 0x24, 0xAB, 0x6D}};
constexpr HRESULT CANCELLED = HRESULT_FROM_WIN32(ERROR_CANCELLED);

HostOptions optionsFor(const std::string& path, milliseconds completionTimeout = seconds(10))
{
    HostOptions options;
    options.libraryPath = path;
    options.driverClass = CLSID_TestDriver;
    options.completionTimeout = completionTimeout;
    return options;
}

std::vector<BYTE> bytesOf(std::initializer_list<std::uint64_t> values, std::size_t width)
{
    std::vector<BYTE> bytes;
    for (std::uint64_t value : values)
        for (std::size_t i = 0; i < width; ++i)
            bytes.push_back(static_cast<BYTE>(value >> (8 * i)));
    return bytes;
}

umdf::RequestResult waitFor(const IoControl& request)
{
    const auto result = request.wait(seconds(10));
    if (!result)
        throw std::runtime_error("request " + std::to_string(request.id()) + " never completed");
    return *result;
}

// The test driver, started in a host. The test keeps a handle of its own on
// the library, so that the driver's state stays readable after the host
// has unloaded it.
class DriverHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mLibrary = dlopen(TESTDRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, mLibrary) << dlerror();
        auto control = reinterpret_cast<Control* (*)()>(dlsym(mLibrary, "testdriver_control"));
        ASSERT_NE(nullptr, control);
        mControl = control();
        // The library may have stayed loaded from an earlier test of this process.
        std::lock_guard<std::mutex> lock(mControl->mutex);
        mControl->events.clear();
        mControl->inside = 0;
        mControl->stuckInside = false;
        mControl->stuckReleased = false;
    }

    void TearDown() override
    {
        mHost.reset();
        if (mControl != nullptr)
        {
            // Released outside the lock: the objects' destructors record events.
            std::vector<ComPtr<IWDFIoRequest>> leaked;
            std::vector<ComPtr<IUnknown>> kept;
            {
                std::lock_guard<std::mutex> lock(mControl->mutex);
                leaked.swap(mControl->leaked);
                kept.swap(mControl->kept);
            }
        }
        if (mLibrary != nullptr)
            dlclose(mLibrary);
    }

    DriverHost& start(milliseconds completionTimeout = seconds(10))
    {
        mHost = std::make_unique<DriverHost>(optionsFor(TESTDRIVER_PATH, completionTimeout));
        mHost->start();
        return *mHost;
    }

    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lock(mControl->mutex);
        return mControl->events;
    }

    void* mLibrary = nullptr;
    Control* mControl = nullptr;
    std::unique_ptr<DriverHost> mHost;
};

} // namespace

TEST_F(DriverHostTest, RunsTheLifecycleInTheFrameworksOrderAndLeavesNoReferences)
{
    DriverHost& host = start();
    ASSERT_EQ(1u, host.deviceInterfaces().size());
    EXPECT_EQ(GUID_DEVINTERFACE_SMARTCARD_READER, host.deviceInterfaces()[0].interfaceClass);
    EXPECT_TRUE(host.powerPolicyOwner());
    {
        const auto queue = host.device()->defaultQueue();
        ASSERT_TRUE(queue);
        EXPECT_FALSE(queue->powerManaged());
        EXPECT_TRUE(queue->allowZeroLengthRequests());
    }

    const auto echo = waitFor(host.sendIoControl(IOCTL_ECHO, {1, 2, 3}, 8));
    EXPECT_EQ(S_OK, echo.status);
    EXPECT_EQ((std::vector<BYTE>{1, 2, 3}), echo.output);

    EXPECT_EQ(std::vector<std::string>{}, host.stop());
    EXPECT_TRUE(host.liveObjects().empty());
    const std::vector<std::string> expected = {
        "DllMain 1",      "OnInitialize", "OnDeviceAdd",       "OnPrepareHardware",
        "OnD0Entry 5",    "OnQueryRemove", "OnD0Exit 5",       "OnReleaseHardware",
        "~Queue",         "~Device",       "OnDeinitialize",   "~Driver",
        "DllMain 0",
    };
    EXPECT_EQ(expected, events());
    EXPECT_THROW(host.sendIoControl(IOCTL_ECHO, {}, 0), std::logic_error);
}

TEST_F(DriverHostTest, CancelRacingCompletionCompletesEachRequestExactlyOnce)
{
    DriverHost& host = start();
    int cancelled = 0;
    int released = 0;
    // Rounds go on until each side has won the race. The cancel comes a
    // varying number of yields after the release is sent (even rounds) or
    // after its handler has begun (odd rounds), so that it lands before the
    // handler takes the request, while it unmarks it, and after it has
    // completed it.
    for (int round = 0; round < 20000 && (round < 300 || cancelled == 0 || released == 0); ++round)
    {
        SCOPED_TRACE(round);
        const IoControl parked = host.sendIoControl(IOCTL_PARK, {}, 0);
        ASSERT_TRUE(mControl->waitForHeld(1));

        std::atomic<bool> go{false};
        const int entered = mControl->releasesEntered.load();
        std::thread canceller([&, delay = round / 2 % 128, afterEntry = round % 2 == 1] {
            const auto deadline = std::chrono::steady_clock::now() + seconds(10);
            while (!go.load() || (afterEntry && mControl->releasesEntered.load() == entered &&
                                  std::chrono::steady_clock::now() < deadline))
                std::this_thread::yield();
            for (int i = 0; i < delay; ++i)
                std::this_thread::yield();
            parked.cancel();
        });
        go.store(true);
        const IoControl release = host.sendIoControl(IOCTL_RELEASE, {}, 0);
        canceller.join();

        const auto result = waitFor(parked);
        ASSERT_TRUE(result.status == S_OK || result.status == CANCELLED) << result.status;
        (result.status == S_OK ? released : cancelled) += 1;
        EXPECT_EQ(S_OK, waitFor(release).status);
    }
    EXPECT_GT(cancelled, 0);
    EXPECT_GT(released, 0);
    // Exactly one completion each: a second one would be a reported error.
    EXPECT_EQ(std::vector<std::string>{}, host.stop());
}

TEST_F(DriverHostTest, ReportsCompletionsThatBreakTheRules)
{
    DriverHost& host = start();
    EXPECT_EQ(S_OK, waitFor(host.sendIoControl(IOCTL_COMPLETE_TWICE, {}, 0)).status);

    // Completing a parked request without unmarking it races with a cancellation.
    const IoControl parked = host.sendIoControl(IOCTL_PARK, {}, 0);
    ASSERT_TRUE(mControl->waitForHeld(1));
    waitFor(host.sendIoControl(IOCTL_RELEASE_UNMARKED, {}, 0));
    EXPECT_EQ(S_OK, waitFor(parked).status);
    EXPECT_FALSE(parked.cancel());

    const std::vector<std::string> expected = {
        "IWDFIoRequest 1 (I/O control 0x80002018) completed a second time (status 0x80004005); "
        "the first completion (status 0x00000000) stands",
        "IWDFIoRequest 2 (I/O control 0x80002008) completed while still marked cancelable; "
        "UnmarkCancelable must succeed first",
    };
    EXPECT_EQ(expected, host.stop());
}

TEST_F(DriverHostTest, DispatchesRequestsInParallel)
{
    DriverHost& host = start();
    // Each handler returns only when all four run at the same time.
    std::vector<IoControl> requests;
    for (int i = 0; i < 4; ++i)
        requests.push_back(host.sendIoControl(IOCTL_BARRIER, bytesOf({4}, 4), 0));
    for (const auto& request : requests)
        EXPECT_EQ(S_OK, waitFor(request).status);
    EXPECT_EQ(std::vector<std::string>{}, host.stop());
}

TEST_F(DriverHostTest, CopyIntoOutputMemoryStaysWithinTheBuffer)
{
    constexpr std::uint64_t MAX = std::numeric_limits<SIZE_T>::max();
    constexpr HRESULT TOO_SMALL = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    const BYTE P = COPY_PATTERN;
    const struct
    {
        const char* name;
        SIZE_T outputSize;
        std::uint64_t offset, count;
        HRESULT status;
        std::vector<BYTE> output;
    } cases[] = {
        {"fills the buffer", 4, 0, 4, S_OK, {P, P, P, P}},
        {"ends at the end", 4, 1, 3, S_OK, {0, P, P, P}},
        {"nothing at the end", 4, 4, 0, S_OK, {0, 0, 0, 0}},
        {"one byte too many", 4, 0, 5, TOO_SMALL, {0, 0, 0, 0}},
        {"runs over the end", 4, 3, 2, TOO_SMALL, {0, 0, 0, 0}},
        {"starts past the end", 4, 5, 0, TOO_SMALL, {0, 0, 0, 0}},
        {"offset wraps around", 4, MAX, 2, TOO_SMALL, {0, 0, 0, 0}},
        {"count wraps around", 4, 1, MAX, TOO_SMALL, {0, 0, 0, 0}},
    };
    DriverHost& host = start();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto result =
            waitFor(host.sendIoControl(IOCTL_COPY, bytesOf({c.offset, c.count}, 8), c.outputSize));
        EXPECT_EQ(c.status, result.status);
        EXPECT_EQ(c.output, result.output);
    }
    // A request without output buffer has no output memory.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_GEN_FAILURE),
              waitFor(host.sendIoControl(IOCTL_COPY, bytesOf({0, 1}, 8), 0)).status);
    EXPECT_EQ(std::vector<std::string>{}, host.stop());
}

TEST_F(DriverHostTest, ShutDownCancelsWhatIsPending)
{
    DriverHost& host = start();
    const IoControl first = host.sendIoControl(IOCTL_PARK, {}, 0);
    const IoControl second = host.sendIoControl(IOCTL_PARK, {}, 0);
    ASSERT_TRUE(mControl->waitForHeld(2));

    EXPECT_EQ(std::vector<std::string>{}, host.stop());
    EXPECT_EQ(CANCELLED, waitFor(first).status);
    EXPECT_EQ(CANCELLED, waitFor(second).status);
    EXPECT_TRUE(host.liveObjects().empty());
}

TEST_F(DriverHostTest, ShutDownCompletesAndReportsARequestTheDriverNeverCompletes)
{
    DriverHost& host = start(milliseconds(50));
    const IoControl held = host.sendIoControl(IOCTL_HOLD, {}, 0);
    ASSERT_TRUE(mControl->waitForHeld(1));

    const std::vector<std::string> expected = {
        "IWDFIoRequest 1 (I/O control 0x80002014) was cancelled at shut-down but never completed "
        "by the driver; the host completed it with STATUS_CANCELLED",
    };
    EXPECT_EQ(expected, host.stop());
    EXPECT_EQ(STATUS_CANCELLED, waitFor(held).status);
    EXPECT_TRUE(host.liveObjects().empty());
}

TEST_F(DriverHostTest, ReportsReferencesLeftAfterShutDownAndKeepsTheLibraryLoaded)
{
    DriverHost& host = start();
    waitFor(host.sendIoControl(IOCTL_LEAK, {}, 0));

    const std::vector<std::string> expected = {
        "IWDFIoRequest 1 (I/O control 0x8000201C) still has 1 reference(s) after shut-down",
        "the driver library stays loaded because framework objects are left",
    };
    EXPECT_EQ(expected, host.stop());
    // The library got no process detach.
    EXPECT_NE("DllMain 0", events().back());
}

TEST_F(DriverHostTest, ReportsACallbackObjectTheDriverKeepsAfterItsDeviceIsGone)
{
    DriverHost& host = start();
    waitFor(host.sendIoControl(IOCTL_KEEP_DEVICE, {}, 0));

    const std::vector<std::string> expected = {
        "the device's callback object still has 1 reference(s) after the framework released its "
        "own",
    };
    EXPECT_EQ(expected, host.stop());
}

TEST(DriverHostLoadTest, RefusesLibrariesItCannotRunWithAClearMessage)
{
    const std::string good = TESTDRIVER_PATH;
    const std::string noExports = TESTDRIVER_NOEXPORTS_PATH;
    const std::string noEntry = TESTDRIVER_NOENTRY_PATH;
    const std::string v2 = TESTDRIVER_V2_0_PATH;
    const std::string v111 = TESTDRIVER_V1_11_PATH;
    const struct
    {
        std::string path;
        CLSID driverClass;
        std::string message; // a prefix where the system's loader adds its own text
    } cases[] = {
        {"/nonexistent/libdriver.so", CLSID_TestDriver,
         "cannot load driver library '/nonexistent/libdriver.so': "},
        {noExports, CLSID_TestDriver,
         "driver library '" + noExports + "' does not export DllGetClassObject"},
        {noEntry, CLSID_TestDriver, "driver library '" + noEntry + "' does not export DllMain"},
        {v2, CLSID_TestDriver,
         "driver library '" + v2 + "' was built for framework version 2.0; this host provides 1.9"},
        {v111, CLSID_TestDriver,
         "driver library '" + v111 +
             "' was built for framework version 1.11; this host provides 1.9"},
        {good, IID_IUnknown,
         "driver library '" + good +
             "': DllGetClassObject gave no class factory for "
             "{00000000-0000-0000-C000-000000000046} (0x80040111)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        HostOptions options = optionsFor(c.path);
        options.driverClass = c.driverClass;
        DriverHost host(options);
        try
        {
            host.start();
            ADD_FAILURE() << "started";
        }
        catch (const DriverLoadError& e)
        {
            EXPECT_EQ(c.message, std::string(e.what()).substr(0, c.message.size()));
        }
        EXPECT_FALSE(host.isRunning());
        EXPECT_EQ(std::vector<std::string>{}, host.stop());
    }

    // An earlier minor version of the framework is served.
    DriverHost older(optionsFor(TESTDRIVER_V1_5_PATH));
    older.start();
    EXPECT_EQ(std::vector<std::string>{}, older.stop());
}

TEST_F(DriverHostTest, ObjectTableCanBeListedWhileRequestsRun)
{
    DriverHost& host = start();
    std::atomic<bool> done{false};
    std::thread lister([&] {
        while (!done.load())
            for (const auto& object : host.liveObjects())
                EXPECT_FALSE(object.name.empty());
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                EXPECT_EQ(S_OK, waitFor(host.sendIoControl(IOCTL_ECHO, {1, 2}, 2)).status);
        });
    for (auto& sender : senders)
        sender.join();
    done.store(true);
    lister.join();
    EXPECT_EQ(std::vector<std::string>{}, host.stop());
}

TEST_F(DriverHostTest, AnExceptionEscapingAHandlerIsReportedAndTheRequestCompletedOnce)
{
    const struct
    {
        const char* name;
        HandlerFault fault;
        HRESULT status;
        std::string error; // after "OnDeviceIoControl of IWDFIoRequest n (I/O control 0x80002028)"
    } cases[] = {
        {"throws", HANDLER_THROWS, E_UNEXPECTED, " let an exception escape: handler failed"},
        {"completes, then throws", HANDLER_COMPLETES_THEN_THROWS, S_OK,
         " let an exception escape: completed, then failed"},
        {"throws no standard exception", HANDLER_THROWS_NON_STANDARD, E_UNEXPECTED,
         " let an exception escape"},
    };
    DriverHost& host = start();
    std::vector<std::string> expected;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const IoControl request = host.sendIoControl(IOCTL_THROW, {c.fault}, 0);
        EXPECT_EQ(c.status, waitFor(request).status);
        expected.push_back("OnDeviceIoControl of IWDFIoRequest " + std::to_string(request.id()) +
                           " (I/O control 0x80002028)" + c.error);
    }
    // A handler that completes before it throws lets the next request start
    // before its own error is reported, so the reports may come in any order.
    std::vector<std::string> reported = host.stop();
    std::sort(reported.begin(), reported.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, reported);
}

TEST_F(DriverHostTest, AnExceptionEscapingOnCancelIsReportedAndTheRequestCompletedOnce)
{
    DriverHost& host = start();
    const IoControl refused = host.sendIoControl(IOCTL_PARK, {CANCEL_THROWS}, 0);
    const IoControl completed = host.sendIoControl(IOCTL_PARK, {CANCEL_COMPLETES_THEN_THROWS}, 0);
    ASSERT_TRUE(mControl->waitForHeld(2));

    EXPECT_TRUE(refused.cancel());
    EXPECT_TRUE(completed.cancel());
    EXPECT_EQ(E_UNEXPECTED, waitFor(refused).status);
    EXPECT_EQ(CANCELLED, waitFor(completed).status);
    const std::vector<std::string> expected = {
        "OnCancel of IWDFIoRequest 1 (I/O control 0x80002008) let an exception escape: no "
        "cancelling today",
        "OnCancel of IWDFIoRequest 2 (I/O control 0x80002008) let an exception escape: completed, "
        "then failed",
    };
    EXPECT_EQ(expected, host.errors());

    // The same at shut-down, reached through the host's destructor.
    const IoControl atShutDown = host.sendIoControl(IOCTL_PARK, {CANCEL_THROWS}, 0);
    ASSERT_TRUE(mControl->waitForHeld(1));
    mHost.reset();
    EXPECT_EQ(E_UNEXPECTED, waitFor(atShutDown).status);
}

TEST_F(DriverHostTest, ARequestCancelledWhileNotMarkedIsLeftToTheDriverNotToAnOnCancel)
{
    DriverHost& host = start();
    const IoControl held = host.sendIoControl(IOCTL_HOLD, {}, 0);
    ASSERT_TRUE(mControl->waitForHeld(1));
    EXPECT_TRUE(held.cancel());
    EXPECT_FALSE(held.isCompleted());

    // The driver takes it and unmarks it: no cancel callback has it, so the
    // driver is told to complete it, and the request does not stay pending.
    EXPECT_EQ(S_OK, waitFor(host.sendIoControl(IOCTL_RELEASE, {}, 0)).status);
    EXPECT_EQ(S_OK, waitFor(held).status);
    const std::vector<std::string> expected = {
        "IWDFIoRequest::UnmarkCancelable: IWDFIoRequest 1 (I/O control 0x80002014) is not marked "
        "cancelable (it was cancelled while not marked)",
    };
    EXPECT_EQ(expected, host.stop());
}

TEST_F(DriverHostTest, ShutDownLeavesAHandlerThatNeverReturnsRunningAndReportsIt)
{
    DriverHost& host = start(milliseconds(50));
    const IoControl stuck = host.sendIoControl(IOCTL_STUCK, {}, 0);
    ASSERT_TRUE(mControl->waitForStuck());

    // stop() returns although the handler does not. The running handler
    // keeps the queue and the request, and through them the driver's queue
    // and device objects.
    const std::vector<std::string> expected = {
        "the queue's callback object still has 1 reference(s) after the framework released its own",
        "the device's callback object still has 1 reference(s) after the framework released its "
        "own",
        "IWDFIoRequest 1 (I/O control 0x8000202C) was cancelled at shut-down but never completed "
        "by the driver; the host completed it with STATUS_CANCELLED",
        "OnDeviceIoControl of IWDFIoRequest 1 (I/O control 0x8000202C) has not returned at "
        "shut-down; its thread is left running",
        "IWDFIoQueue still has 2 reference(s) after shut-down",
        "IWDFIoRequest 1 (I/O control 0x8000202C) still has 2 reference(s) after shut-down",
        "the driver library stays loaded because a handler of the driver still runs",
    };
    EXPECT_EQ(expected, host.stop());
    EXPECT_EQ(STATUS_CANCELLED, waitFor(stuck).status);
    ASSERT_FALSE(events().empty());
    EXPECT_NE("DllMain 0", events().back());

    // Released, the handler returns into the library that stayed loaded; its
    // late completion is reported, and the objects it kept go.
    mControl->releaseStuck();
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (!host.liveObjects().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(host.liveObjects().empty());
    const auto errors = host.errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ("IWDFIoRequest 1 (I/O control 0x8000202C) completed a second time (status "
              "0x00000000); the first completion (status 0xC0000120, by the framework) stands",
              errors.back());
}

// The drive table belongs to the platform library, which the test and the
// driver library loaded by the host share: one table for both sides.
class DriverHostDriveTableTest : public DriverHostTest
{
protected:
    void SetUp() override
    {
        DriverHostTest::SetUp();
        DriveTable::clear();
    }
    void TearDown() override
    {
        DriverHostTest::TearDown();
        DriveTable::clear();
    }
};

TEST_F(DriverHostDriveTableTest, TheDriverAndTheHostSideSeeOneDriveTable)
{
    Drive card;
    card.root = "/nonexistent/card";
    DriveTable::set('E', card);
    DriverHost& host = start();

    EXPECT_EQ(bytesOf({1u << 4}, 4),
              waitFor(host.sendIoControl(IOCTL_LOGICAL_DRIVES, {}, 4)).output);

    const std::vector<BYTE> addF = {'F', '/', 'm', 'n', 't'};
    EXPECT_EQ(S_OK, waitFor(host.sendIoControl(IOCTL_ADD_DRIVE, addF, 0)).status);
    EXPECT_EQ((1u << 4) | (1u << 5), GetLogicalDrives());
    ASSERT_TRUE(DriveTable::get('F'));
    EXPECT_EQ("/mnt", DriveTable::get('F')->root);
    EXPECT_EQ(std::vector<std::string>{}, host.stop());
}
