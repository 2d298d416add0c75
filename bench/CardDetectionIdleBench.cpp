// What the card detection costs while no card is inserted: all 26 drive
// letters mapped to removable drives, either card readers without a medium
// or with plain media that the first pass has classified, so that each pass
// only lists the drives, checks their media and knocks at the tray's pipe.
//
// The task runs its real loop on a thread of its own whose sleeper returns
// at once and counts the passes. The task thread's CPU time over a fixed
// number of passes, divided by the wall time that those passes take in the
// product (each pass's own time plus the 250 ms pause after it), is the
// share of one core that idle detection costs. Target: below 0.1 %. With
// plain media, the first pass probes 24 of them with three generations each
// and takes some seconds; only the passes after it are measured.

#include <ActiveCardState.h>
#include <CardDetectionTask.h>

#include <cardsim/TemporaryDrive.h>

#include <kestrova/Logger.h>

#include <platform/Drives.h>
#include <platform/Win32Time.h>
#include <platform/testing/ManualClock.h>
#include <platform/testing/PipeNamespace.h>

#include <Poco/AutoPtr.h>

#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

using kestrova::windows::pcsc::CardDetectionTask;

namespace {

constexpr std::uint64_t WARM_UP_PASSES = 2;
constexpr std::uint64_t MEASURED_PASSES = 400;

std::int64_t nanosecondsOf(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

/// The task thread's sleeper: returns at once; at each pause between two
/// passes it reads the thread's CPU clock and the wall clock, and cancels
/// the task once the measured passes are done. The engines' polls while the
/// first pass probes plain media move the manual clock, so that their
/// time-outs pass at once.
class PassCounter : public platform::Sleeper
{
public:
    PassCounter(CardDetectionTask& task, platform::testing::ManualClock& clock)
        : mTask(task), mClock(clock)
    {
    }

    void sleep(DWORD milliseconds) override
    {
        if (milliseconds != CardDetectionTask::POLL_PERIOD_MS)
        {
            mClock.sleep(milliseconds);
            return;
        }
        ++mPasses;
        if (mPasses == WARM_UP_PASSES)
        {
            mCpuStart = nanosecondsOf(CLOCK_THREAD_CPUTIME_ID);
            mWallStart = nanosecondsOf(CLOCK_MONOTONIC);
        }
        else if (mPasses == WARM_UP_PASSES + MEASURED_PASSES)
        {
            mCpu = nanosecondsOf(CLOCK_THREAD_CPUTIME_ID) - mCpuStart;
            mWall = nanosecondsOf(CLOCK_MONOTONIC) - mWallStart;
            mTask.cancel();
        }
    }

    std::int64_t cpuNanoseconds() const { return mCpu; }
    std::int64_t wallNanoseconds() const { return mWall; }

private:
    CardDetectionTask& mTask;
    platform::testing::ManualClock& mClock;
    std::uint64_t mPasses = 0;
    std::int64_t mCpuStart = 0;
    std::int64_t mWallStart = 0;
    std::int64_t mCpu = 0;
    std::int64_t mWall = 0;
};

/// Drive letters A: to Z:, removable; with a plain medium each or as card
/// readers without one.
class IdleDrives
{
public:
    explicit IdleDrives(bool withMedia)
    {
        for (char letter = 'A'; letter <= 'Z'; ++letter)
        {
            if (withMedia)
            {
                mMedia.push_back(std::make_unique<cardsim::TemporaryDrive>(letter));
                continue;
            }
            platform::Drive reader;
            reader.root = "/nonexistent-card-reader";
            reader.mediumPresent = false;
            platform::DriveTable::set(letter, reader);
        }
    }
    ~IdleDrives() { platform::DriveTable::clear(); }

private:
    std::vector<std::unique_ptr<cardsim::TemporaryDrive>> mMedia;
};

void BM_IdleDetection(benchmark::State& state)
{
    kestrova::Logger::setLevel(kestrova::PRIO_WARNING);
    platform::testing::PipeNamespace pipes;   // no tray program listens
    platform::testing::ManualClock clock;
    const IdleDrives drives(state.range(0) != 0);
    double cpuPerPass = 0;
    double wallPerPass = 0;
    for (auto _ : state)
    {
        Poco::AutoPtr<CardDetectionTask> task(new CardDetectionTask);
        PassCounter counter(*task, clock);
        std::thread thread([&] {
            platform::setThreadSleeper(&counter);
            task->run();
            platform::setThreadSleeper(nullptr);
        });
        thread.join();
        cpuPerPass = static_cast<double>(counter.cpuNanoseconds()) / MEASURED_PASSES;
        wallPerPass = static_cast<double>(counter.wallNanoseconds()) / MEASURED_PASSES;
        state.SetIterationTime(static_cast<double>(counter.wallNanoseconds()) / 1e9);
    }
    kestrova::windows::pcsc::ActiveCardState::instance().clear();
    state.counters["cpu_us_per_pass"] = cpuPerPass / 1e3;
    state.counters["wall_us_per_pass"] = wallPerPass / 1e3;
    // In the product every pass is followed by a 250 ms pause.
    const double periodNs = CardDetectionTask::POLL_PERIOD_MS * 1e6 + wallPerPass;
    state.counters["core_share_pct"] = 100.0 * cpuPerPass / periodNs;
}

} // namespace

BENCHMARK(BM_IdleDetection)
    ->ArgName("plain_media")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
