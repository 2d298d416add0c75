#pragma once

// Waiting, with a time cap, on a condition that other threads bring about.

#include <chrono>
#include <functional>
#include <thread>

/// Waits, at most cap, until the condition holds; false if it never did.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds cap)
{
    const auto deadline = std::chrono::steady_clock::now() + cap;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}
