#include <kestrova/FilesystemWakeLock.h>

#include <Foundation/FilesystemWakeLockServiceTask.h>

#include <cardsim/TemporaryDrive.h>

#include <platform/MediumHook.h>
#include <platform/testing/CountingGatedSleeper.h>

#include "LogLines.h"
#include "support/LogCapture.h"
#include "support/ThreadCount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kestrova;
using platform::testing::CountingGatedSleeper;
using testing_logs::loggedAt;
using testing_threads::NewThreads;

namespace {

constexpr std::size_t SLEEPS_PER_PERIOD = 50;  // 5 s in 100 ms steps
const std::string FILE_NAME = ".ksmstrxV4.fswl";

// What the file layer did below the card's root.
class FileEvents : public platform::MediumHook
{
public:
    void afterOpen(const std::string& relativePath, bool created) override
    {
        add((created ? "create " : "open ") + relativePath);
    }
    void afterDelete(const std::string& relativePath) override { add("delete " + relativePath); }

    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }

private:
    void add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(event);
    }

    mutable std::mutex mMutex;
    std::vector<std::string> mEvents;
};

std::vector<std::string> rounds(std::size_t n)
{
    std::vector<std::string> events;
    for (std::size_t i = 0; i < n; ++i)
    {
        events.push_back("create " + FILE_NAME);
        events.push_back("delete " + FILE_NAME);
    }
    return events;
}

// Polls (at most capMs of real time) until the condition holds.
bool waitUntil(const std::function<bool()>& condition, unsigned capMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(capMs);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace

// A card drive whose wake-lock file operations are recorded; the lock's task
// sleeps only when the gate lets it.
class FilesystemWakeLockTest : public ::testing::Test
{
protected:
    FilesystemWakeLockTest() { platform::setMediumHook(mDrive.hostRoot(), mEvents); }
    ~FilesystemWakeLockTest() override
    {
        mGate->open();
        mLock.release();
        platform::setMediumHook(mDrive.hostRoot(), nullptr);
    }

    void aquireAndWaitForTheFirstRound()
    {
        const std::size_t before = mGate->requestCount();
        mLock.aquire();
        ASSERT_TRUE(mGate->waitForRequests(before + 1)) << "the first round runs at once";
    }

    /// Lets the task wait out its period and begin the next one.
    void completePeriod()
    {
        const std::size_t before = mGate->requestCount();
        mGate->release(SLEEPS_PER_PERIOD);
        ASSERT_TRUE(mGate->waitForRequests(before + SLEEPS_PER_PERIOD));
    }

    /// Releases while the task sits in its wait. It ends at its next sleep
    /// step: feed it single steps, far fewer than a period, until it has.
    void releaseWhileWaiting()
    {
        std::future<void> releasing = std::async(std::launch::async, [this] { mLock.release(); });
        for (std::size_t i = 0; i < SLEEPS_PER_PERIOD - 10; ++i)
        {
            if (releasing.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready)
                break;
            mGate->release(1);
        }
        const bool released = releasing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!released)
            mGate->open();
        ASSERT_TRUE(released);
    }

    /// Releases with the gate open, then closes a fresh gate for what follows.
    void releaseAndRegate()
    {
        mGate->open();
        mLock.release();
        mGate.reset();  // first: its destructor restores the real sleeper
        mGate = std::make_unique<CountingGatedSleeper>();
    }

    std::unique_ptr<CountingGatedSleeper> mGate = std::make_unique<CountingGatedSleeper>();
    cardsim::TemporaryDrive mDrive{'W'};
    std::shared_ptr<FileEvents> mEvents = std::make_shared<FileEvents>();
    FilesystemWakeLock mLock{mDrive.basePath() + FILE_NAME};
};

TEST_F(FilesystemWakeLockTest, TouchesTheFileAtOnceAndThenOncePerPeriodUntilReleased)
{
    aquireAndWaitForTheFirstRound();
    EXPECT_EQ(rounds(1), mEvents->events());
    EXPECT_FALSE(mDrive.exists(FILE_NAME));

    const unsigned long long next = FilesystemWakeLockServiceTask::sequence().nextNumber();
    mLock.aquire();
    EXPECT_EQ(next, FilesystemWakeLockServiceTask::sequence().nextNumber()) << "held: no second task";

    completePeriod();
    completePeriod();
    EXPECT_EQ(rounds(3), mEvents->events());
    EXPECT_EQ(2 * SLEEPS_PER_PERIOD + 1, mGate->requestCount());
    for (DWORD milliseconds : mGate->requests())
        ASSERT_EQ(100u, milliseconds) << "waits in 100 ms steps";

    releaseWhileWaiting();
    mGate->open();
    EXPECT_EQ(rounds(3), mEvents->events()) << "nothing after the release";
    EXPECT_FALSE(mDrive.exists(FILE_NAME));

    mLock.aquire();
    EXPECT_EQ(next + 1, FilesystemWakeLockServiceTask::sequence().nextNumber());
    EXPECT_TRUE(waitUntil([&] { return mEvents->events().size() >= rounds(4).size(); }));
}

TEST_F(FilesystemWakeLockTest, ALeftoverFileIsRemovedByTheFirstRound)
{
    std::ofstream(mDrive.hostPath(FILE_NAME)) << "left over";
    aquireAndWaitForTheFirstRound();
    EXPECT_EQ(std::vector<std::string>{"delete " + FILE_NAME}, mEvents->events());
    EXPECT_FALSE(mDrive.exists(FILE_NAME));
}

TEST_F(FilesystemWakeLockTest, APulledCardEndsTheTaskQuietlyAndTheNextAquireStartsAgain)
{
    namespace fs = std::filesystem;
    const struct
    {
        const char* name;
        std::function<void(cardsim::TemporaryDrive&)> pull;
        std::function<void(cardsim::TemporaryDrive&)> insert;
    } cases[] = {
        {"medium gone", [](auto& d) { d.setMediumPresent(false); },
         [](auto& d) { d.setMediumPresent(true); }},
        {"root directory gone", [](auto& d) { fs::remove_all(d.hostRoot()); },
         [](auto& d) { fs::create_directory(d.hostRoot()); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture capture(PRIO_TRACE);
        const std::size_t before = mEvents->events().size();
        aquireAndWaitForTheFirstRound();
        c.pull(mDrive);

        const std::size_t requests = mGate->requestCount();
        mGate->release(SLEEPS_PER_PERIOD);
        ASSERT_TRUE(waitUntil(
            [&] { return loggedAt(capture, "Trace", "<-- kestrova::ServiceTask::~ServiceTask"); }))
            << "the failed task is dropped";
        EXPECT_EQ(requests + SLEEPS_PER_PERIOD - 1, mGate->requestCount()) << "no wait after the failure";
        EXPECT_FALSE(capture.contains("wake lock file")) << "the failure is not logged";

        std::future<void> releasing = std::async(std::launch::async, [this] { mLock.release(); });
        EXPECT_EQ(std::future_status::ready, releasing.wait_for(std::chrono::seconds(10)))
            << "nothing to stop: returns at once";

        c.insert(mDrive);
        aquireAndWaitForTheFirstRound();
        EXPECT_EQ(before + rounds(2).size(), mEvents->events().size());
        releaseAndRegate();
    }
}

TEST(FilesystemWakeLockThreadsTest, ReleaseAndDestructionEndEveryThreadTheLockStarted)
{
    CountingGatedSleeper gate;
    gate.open();
    cardsim::TemporaryDrive drive('W');
    const NewThreads threads;
    {
        FilesystemWakeLock lock(drive.basePath() + FILE_NAME);
        EXPECT_EQ(1u, threads.count()) << "the pool's one thread";
        for (int run = 0; run < 3; ++run)
        {
            lock.aquire();
            lock.aquire();
            EXPECT_EQ(1u, threads.count()) << "the task runs on the pool's thread";
            lock.release();
            EXPECT_EQ(1u, threads.count());
        }
    }
    EXPECT_EQ(0u, threads.waitForCount(0));
}
