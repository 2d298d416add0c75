#pragma once

// A card engine whose engine lock a test can watch: a test that expects a
// thread to wait for the lock first waits until it does, instead of
// checking "still waiting" before the thread has even got there.

#include "support/Eventually.h"

#include <chrono>
#include <cstddef>

namespace enginetest {

template <class ENGINE>
class Watched : public ENGINE
{
public:
    using ENGINE::ENGINE;

    /// Waits, at most ten seconds, until n threads are blocked on the
    /// engine lock; false when they were not.
    bool waitForLockWaiters(std::size_t n) const
    {
        return eventually([&] { return this->mEngineLock.waiting() >= n; }, std::chrono::seconds(10));
    }
};

} // namespace enginetest
