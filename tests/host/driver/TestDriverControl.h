#pragma once

// The test driver's state, shared with the tests: they reach it through the
// exported function testdriver_control of their own handle on the library.

#include <platform/ComObject.h>
#include <platform/Umdf.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace testdriver {

// The test driver's I/O control codes (a device type of its own).
constexpr ULONG IOCTL_ECHO = 0x80002000;      // output := input
constexpr ULONG IOCTL_COPY = 0x80002004;      // input: 8-byte offset, 8-byte count (host order);
                                              // CopyFromBuffer of that many 0xA5 bytes
constexpr ULONG IOCTL_PARK = 0x80002008;      // mark cancelable and hold; input: optional
                                              // CancelFault byte, what OnCancel does
constexpr ULONG IOCTL_RELEASE = 0x8000200C;   // unmark the oldest held request, complete it
constexpr ULONG IOCTL_BARRIER = 0x80002010;   // input: 4-byte n; wait until n handlers run at once
constexpr ULONG IOCTL_HOLD = 0x80002014;      // hold without marking cancelable
constexpr ULONG IOCTL_COMPLETE_TWICE = 0x80002018; // S_OK, then E_FAIL
constexpr ULONG IOCTL_LEAK = 0x8000201C;      // keep a reference that is never released
constexpr ULONG IOCTL_RELEASE_UNMARKED = 0x80002020; // complete the oldest held request without
                                                     // unmarking it first (a driver fault)
constexpr ULONG IOCTL_KEEP_DEVICE = 0x80002024; // keep a reference on the device's callback object
constexpr ULONG IOCTL_THROW = 0x80002028;     // input: HandlerFault byte
constexpr ULONG IOCTL_STUCK = 0x8000202C;     // return only when the test releases it
constexpr ULONG IOCTL_LOGICAL_DRIVES = 0x80002030; // output: GetLogicalDrives(), 4 bytes
constexpr ULONG IOCTL_ADD_DRIVE = 0x80002034; // input: drive letter, then its root directory;
                                              // enters a removable drive in the drive table

constexpr BYTE COPY_PATTERN = 0xA5;

enum CancelFault : BYTE
{
    CANCEL_COMPLETES = 0,
    CANCEL_THROWS = 1,                // throws std::runtime_error "no cancelling today"
    CANCEL_COMPLETES_THEN_THROWS = 2, // completes as cancelled, then "completed, then failed"
};

enum HandlerFault : BYTE
{
    HANDLER_THROWS = 0,                // std::runtime_error "handler failed"
    HANDLER_COMPLETES_THEN_THROWS = 1, // completes with S_OK, then "completed, then failed"
    HANDLER_THROWS_NON_STANDARD = 2,   // throws an int
};

struct Control
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;                  // lifecycle calls in order
    std::vector<platform::ComPtr<IWDFIoRequest>> held; // parked or held requests
    std::vector<platform::ComPtr<IWDFIoRequest>> leaked;
    std::vector<platform::ComPtr<IUnknown>> kept;
    std::map<const IWDFIoRequest*, BYTE> cancelFaults; // parked requests with a CancelFault
    int inside = 0; // handlers of IOCTL_BARRIER running now
    bool stuckInside = false;   // a handler of IOCTL_STUCK has begun
    bool stuckReleased = false; // ... and may return
    std::atomic<int> releasesEntered{0}; // handlers of IOCTL_RELEASE begun so far

    void record(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        changed.notify_all();
    }

    /// Waits (at most 10 s) until n requests are held.
    bool waitForHeld(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return held.size() >= n; });
    }

    /// Waits (at most 10 s) until a handler of IOCTL_STUCK has begun.
    bool waitForStuck()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return stuckInside; });
    }

    void releaseStuck()
    {
        std::lock_guard<std::mutex> lock(mutex);
        stuckReleased = true;
        changed.notify_all();
    }
};

} // namespace testdriver

extern "C" __attribute__((visibility("default"))) testdriver::Control* testdriver_control();
