#pragma once

#include <atomic>
#include <cstdint>

namespace kestrova::detail {

/// Raises the value to the candidate unless it is larger already; returns
/// the value now held. Lock-free and allocation-free; the value never drops.
inline std::uint64_t raiseAtomically(std::atomic<std::uint64_t>& value,
                                     std::uint64_t candidate) noexcept
{
    std::uint64_t held = value.load(std::memory_order_relaxed);
    while (candidate > held
           && !value.compare_exchange_weak(held, candidate, std::memory_order_relaxed))
    {
    }
    return candidate > held ? candidate : held;
}

} // namespace kestrova::detail
