#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kestrova {

/// A named deadline, running from construction or the last reset(). Time is
/// read from the boot clock, which never runs backwards and keeps counting
/// while the system sleeps, so setting the wall clock cannot stretch or cut
/// it. Not locked: one exchange owns it at a time. A moved-from Timeout
/// throws PrivateImplementationNotFoundException on every call.
class Timeout
{
public:
    class Impl;

    /// 12.5 s, the duration of every Timeout built from a name.
    static constexpr std::int64_t DEFAULT_DURATION_MICROSECONDS = 12500000;

    explicit Timeout(const std::string& name);
    Timeout(Timeout&& other) noexcept;
    Timeout& operator=(Timeout&& other) noexcept;
    virtual ~Timeout();

    /// TimeoutException "<name> timeout expired" ("timeout expired" for an
    /// empty name) once the duration has passed, that is at or after it.
    void checkExpired() const;
    /// Restarts the deadline now with the given duration.
    void reset(std::int64_t milliseconds);

private:
    std::unique_ptr<Impl> mImpl;
};

} // namespace kestrova
