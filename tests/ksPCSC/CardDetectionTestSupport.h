#pragma once

// The card detection task on a thread of its own, stepped pass by pass; a
// stand-in for the tray program's end of the card-state pipe; and parked
// presence requests as the device's handlers park them.

#include <ActiveCardState.h>
#include <CardDetectionTask.h>
#include <CardStatePipeName.h>
#include <InternalReader.h>
#include <PendingRequestHolder.h>

#include "StillStandbyDetector.h"

#include <platform/SmartcardIoctl.h>
#include <platform/UmdfFramework.h>
#include <platform/Win32File.h>
#include <platform/Win32Pipe.h>
#include <platform/Win32Time.h>
#include <platform/testing/CountingGatedSleeper.h>
#include <platform/testing/ManualClock.h>

#include <Poco/AutoPtr.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace detection_testing {

using kestrova::windows::pcsc::ActiveCardState;
using kestrova::windows::pcsc::CardDetectionTask;
using kestrova::windows::pcsc::DriveMask;
using kestrova::windows::pcsc::PendingRequestHolder;

/// The sleeps of the task's thread. The task's own pauses (250 ms between
/// passes, 500 ms before the loop starts) wait at a counting gate that the
/// test opens pass by pass; every other sleep on that thread (an engine
/// polling the card while a drive is probed) returns at once and moves the
/// manual clock on, so that the engines' time-outs pass without real time.
/// No test here scripts a medium that is not ready, whose 500 ms retry would
/// stop at the gate too.
class TaskThreadSleeper : public platform::Sleeper
{
public:
    TaskThreadSleeper(platform::testing::CountingGatedSleeper& gate, platform::testing::ManualClock& clock)
        : mGate(gate), mClock(clock)
    {
    }

    void sleep(DWORD milliseconds) override
    {
        if (milliseconds == CardDetectionTask::POLL_PERIOD_MS
            || milliseconds == CardDetectionTask::RESTART_PAUSE_MS)
            mGate.sleep(milliseconds);
        else
            mClock.sleep(milliseconds);
    }

private:
    platform::testing::CountingGatedSleeper& mGate;
    platform::testing::ManualClock& mClock;
};

/// Runs a CardDetectionTask on a thread of its own, one pass at a time:
/// the task waits at the gate in each of its pauses until the test lets it
/// go on. The gate is the task thread's sleeper alone: every other thread
/// (wake locks, standby detectors) sleeps for real, and none of their sleeps
/// can count as a pause of the task. Hold the standby detector still
/// (StillStandbyDetector), unless the test is about standby.
class DetectionRunner
{
public:
    static constexpr unsigned PASS_CAP_MS = 60000;

    explicit DetectionRunner(platform::testing::ManualClock& clock)
        : mGate(platform::testing::GatedSleeper::THREAD_SLEEPER), mSleeper(mGate, clock),
          mTask(new CardDetectionTask)
    {
    }
    ~DetectionRunner() { stop(); }
    DetectionRunner(const DetectionRunner&) = delete;
    DetectionRunner& operator=(const DetectionRunner&) = delete;

    CardDetectionTask& task() { return *mTask; }
    platform::testing::CountingGatedSleeper& gate() { return mGate; }

    /// Starts the task's thread and waits until the task waits in its first
    /// pause (unless it was cancelled before).
    void start(bool waitForPause = true)
    {
        std::promise<void> ended;
        mEnded = ended.get_future();
        mThread = std::thread([this, done = std::move(ended)]() mutable {
            platform::setThreadSleeper(&mSleeper);
            mTask->run();
            platform::setThreadSleeper(nullptr);
            done.set_value();
        });
        if (waitForPause)
        {
            ASSERT_TRUE(mGate.waitForRequests(1, PASS_CAP_MS)) << "the task did not reach its first pause";
        }
    }

    /// Lets the task out of the pause it waits in; returns once it waits in
    /// the next one, having run one pass (or failed one and started over).
    void pass(std::size_t passes = 1)
    {
        for (std::size_t i = 0; i < passes; ++i)
        {
            const std::size_t before = mGate.requestCount();
            mGate.release(1);
            ASSERT_TRUE(mGate.waitForRequests(before + 1, PASS_CAP_MS)) << "the pass did not end";
        }
    }

    /// Lets the task out of its pause without waiting for the next one.
    void releasePause() { mGate.release(1); }

    /// Cancels the task, opens the gate and joins the thread. A task that
    /// does not end within the cap would hang the suite: the test ends the
    /// process with a message instead.
    void stop()
    {
        if (!mThread.joinable())
            return;
        mTask->cancel();
        mGate.open();
        waitForEnd();
    }

    /// Waits until the thread has returned from the task and joins it.
    void waitForEnd()
    {
        if (mEnded.wait_for(std::chrono::milliseconds(PASS_CAP_MS)) != std::future_status::ready)
        {
            std::cerr << "the card detection task did not end" << std::endl;
            std::abort();
        }
        mThread.join();
    }

private:
    platform::testing::CountingGatedSleeper mGate;
    TaskThreadSleeper mSleeper;
    Poco::AutoPtr<CardDetectionTask> mTask;
    std::thread mThread;
    std::future<void> mEnded;
};

/// The bytes of one connection to the card-state pipe.
using Received = std::vector<std::uint8_t>;

/// The tray program's end of the card-state pipe, always with instances
/// waiting: each of its threads makes an instance, takes one client, reads
/// until the client has gone and records what came. Two messages sent right
/// after each other may be recorded in either order.
class TrayStandIn
{
public:
    explicit TrayStandIn(std::size_t instances = 2)
    {
        for (std::size_t i = 0; i < instances; ++i)
            mThreads.emplace_back([this] { serve(); });
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mWaiting == instances; });
        EXPECT_EQ(instances, mWaiting) << "the tray stand-in could not make its pipe instances";
    }
    ~TrayStandIn()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mRunning = false;
            // Ends the waits for a client.
            for (HANDLE pipe : mOpen)
                CloseHandle(pipe);
            mOpen.clear();
        }
        for (std::thread& thread : mThreads)
            thread.join();
    }
    TrayStandIn(const TrayStandIn&) = delete;
    TrayStandIn& operator=(const TrayStandIn&) = delete;

    /// Waits (at most 10 s) until n connections in all have been read and
    /// every instance waits for a client again, so that the next messages
    /// find one however slowly the threads here run.
    bool waitForMessages(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] {
            return mReceived.size() >= n && mWaiting == mThreads.size();
        });
    }
    std::vector<Received> received() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReceived;
    }
    /// What came since the last call.
    std::vector<Received> takeReceived()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<Received> taken;
        taken.swap(mReceived);
        return taken;
    }

private:
    void serve()
    {
        for (;;)
        {
            HANDLE pipe = CreateNamedPipeW(kestrova::windows::pcsc::CARD_STATE_PIPE_NAME_W, PIPE_ACCESS_INBOUND,
                                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                           PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
            {
                std::lock_guard<std::mutex> lock(mMutex);
                if (pipe == INVALID_HANDLE_VALUE || !mRunning)
                {
                    if (pipe != INVALID_HANDLE_VALUE)
                        CloseHandle(pipe);
                    mChanged.notify_all();
                    return;
                }
                mOpen.push_back(pipe);
                ++mWaiting;
                mChanged.notify_all();
            }
            const BOOL connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
            Received bytes;
            if (connected)
            {
                std::uint8_t buffer[64];
                DWORD read = 0;
                while (ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) && read > 0)
                    bytes.insert(bytes.end(), buffer, buffer + read);
            }
            std::lock_guard<std::mutex> lock(mMutex);
            --mWaiting;
            if (!mRunning)
                return;   // the destructor closes the handle
            for (auto it = mOpen.begin(); it != mOpen.end(); ++it)
                if (*it == pipe)
                {
                    mOpen.erase(it);
                    break;
                }
            CloseHandle(pipe);
            if (connected)
                mReceived.push_back(bytes);
            mChanged.notify_all();
        }
    }

    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    bool mRunning = true;
    std::size_t mWaiting = 0;
    std::vector<HANDLE> mOpen;
    std::vector<Received> mReceived;
    std::vector<std::thread> mThreads;
};

/// The message the tray program should get for a card state.
inline Received message(DriveMask cardDriveMask, std::uint16_t activeDriveIndex)
{
    return {0x78,
            0x10,
            0x00,
            0x00,
            static_cast<std::uint8_t>(cardDriveMask),
            static_cast<std::uint8_t>(cardDriveMask >> 8),
            static_cast<std::uint8_t>(cardDriveMask >> 16),
            static_cast<std::uint8_t>(cardDriveMask >> 24),
            static_cast<std::uint8_t>(activeDriveIndex),
            static_cast<std::uint8_t>(activeDriveIndex >> 8)};
}

/// The device's cancel callback as the handlers set it: empties the holder
/// that holds the request and completes it as cancelled.
class CancelCallback final : public platform::ComObject<IRequestCallbackCancel>
{
public:
    void OnCancel(IWDFIoRequest* request) override
    {
        {
            Poco::FastMutex::ScopedLock lock(PendingRequestHolder::lock());
            if (kestrova::windows::pcsc::pendingAbsentRequest.holds(request))
                kestrova::windows::pcsc::pendingAbsentRequest.take();
            else if (kestrova::windows::pcsc::pendingPresentRequest.holds(request))
                kestrova::windows::pcsc::pendingPresentRequest.take();
        }
        request->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_CANCELLED), 0);
    }
};

/// Presence requests made and parked as the device's handlers do it: marked
/// cancelable, then held, under the holders' lock (which the caller may
/// already hold).
class ParkedRequests
{
public:
    using Request = platform::ComPtr<platform::umdf::FrameworkIoRequest>;

    Request make(ULONG controlCode)
    {
        return mFramework->make<platform::umdf::FrameworkIoRequest>(controlCode, std::vector<BYTE>{},
                                                                    SIZE_T{0});
    }
    /// Marks the request cancelable and holds it; call with the lock held.
    void parkLocked(PendingRequestHolder& holder, IWDFIoRequest* request)
    {
        request->MarkCancelable(mCallback.get());
        holder.hold(request);
    }
    void parkLocked(PendingRequestHolder& holder, const Request& request) { parkLocked(holder, request.get()); }
    Request park(PendingRequestHolder& holder, ULONG controlCode)
    {
        Request request = make(controlCode);
        Poco::FastMutex::ScopedLock lock(PendingRequestHolder::lock());
        parkLocked(holder, request);
        return request;
    }
    std::vector<std::string> errors() const { return mFramework->errors(); }

private:
    std::shared_ptr<platform::umdf::Framework> mFramework = platform::umdf::Framework::create();
    platform::ComPtr<CancelCallback> mCallback = platform::makeComObject<CancelCallback>();
};

/// Empties both holders, cancelling what they held.
inline void emptyHolders()
{
    platform::ComPtr<IWDFIoRequest> present, absent;
    {
        Poco::FastMutex::ScopedLock lock(PendingRequestHolder::lock());
        present = kestrova::windows::pcsc::pendingPresentRequest.take();
        absent = kestrova::windows::pcsc::pendingAbsentRequest.take();
    }
    for (IWDFIoRequest* request : {present.get(), absent.get()})
        if (request != nullptr && request->UnmarkCancelable() == S_OK)
            request->Complete(HRESULT_FROM_WIN32(ERROR_CANCELLED));
}

/// The completion status of a request, or nullopt while it is pending.
inline std::optional<HRESULT> statusOf(const ParkedRequests::Request& request)
{
    const auto result = request->waitForCompletion(std::chrono::milliseconds(0));
    if (!result)
        return std::nullopt;
    return result->status;
}

} // namespace detection_testing
