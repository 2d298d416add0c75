#pragma once

#include <platform/Win32Types.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kestrova::Smartcard {

/// The lock that serialises everything a card engine does with its card.
/// One thread owns it at a time and may take it again; every take needs a
/// release of its own, and the lock is free again once the last one is
/// given back. A release may come from any thread: an open transaction
/// holds a take of its own, and whoever closes the transaction gives that
/// take back, on whatever thread, without disturbing the owner's other
/// takes. A std::lock_guard fits it. Thread-safe; throws nothing.
class EngineLock
{
public:
    EngineLock() = default;
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;

    /// Blocks until the lock is free or already owned by the calling thread.
    void lock();
    /// Gives back one take. Returns false, changing nothing, when the lock
    /// is not held at all.
    bool unlock();
    /// The threads blocked in lock() at this moment.
    std::size_t waiting() const;

private:
    mutable std::mutex mMutex;
    std::condition_variable mReleased;
    DWORD mOwner = 0;            // the operating system's id of the owner thread
    std::size_t mTakes = 0;      // 0: free, mOwner means nothing
    std::size_t mWaiting = 0;
};

} // namespace kestrova::Smartcard
