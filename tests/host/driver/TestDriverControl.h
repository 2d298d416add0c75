#pragma once

// The test driver's state, shared with the tests: they reach it through the
// exported function testdriver_control of their own handle on the library.

#include <platform/ComObject.h>
#include <platform/Umdf.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace testdriver {

// The test driver's I/O control codes (a device type of its own).
constexpr ULONG IOCTL_ECHO = 0x80002000;      // output := input
constexpr ULONG IOCTL_COPY = 0x80002004;      // input: 8-byte offset, 8-byte count (host order);
                                              // CopyFromBuffer of that many 0xA5 bytes
constexpr ULONG IOCTL_PARK = 0x80002008;      // mark cancelable and hold
constexpr ULONG IOCTL_RELEASE = 0x8000200C;   // unmark the oldest held request, complete it
constexpr ULONG IOCTL_BARRIER = 0x80002010;   // input: 4-byte n; wait until n handlers run at once
constexpr ULONG IOCTL_HOLD = 0x80002014;      // hold without marking cancelable
constexpr ULONG IOCTL_COMPLETE_TWICE = 0x80002018; // S_OK, then E_FAIL
constexpr ULONG IOCTL_LEAK = 0x8000201C;      // keep a reference that is never released
constexpr ULONG IOCTL_RELEASE_UNMARKED = 0x80002020; // complete the oldest held request without
                                                     // unmarking it first (a driver fault)
constexpr ULONG IOCTL_KEEP_DEVICE = 0x80002024; // keep a reference on the device's callback object

constexpr BYTE COPY_PATTERN = 0xA5;

struct Control
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;                  // lifecycle calls in order
    std::vector<platform::ComPtr<IWDFIoRequest>> held; // parked or held requests
    std::vector<platform::ComPtr<IWDFIoRequest>> leaked;
    std::vector<platform::ComPtr<IUnknown>> kept;
    int inside = 0; // handlers of IOCTL_BARRIER running now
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
};

} // namespace testdriver

extern "C" __attribute__((visibility("default"))) testdriver::Control* testdriver_control();
