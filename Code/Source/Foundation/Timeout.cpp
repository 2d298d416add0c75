#include "TimeoutImpl.h"

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

#include <platform/Win32Time.h>

#include <algorithm>
#include <limits>

namespace kestrova {

Timeout::Impl::Impl(const std::string& name, const Poco::Timespan& duration)
    : mLogger("kestrova.Timeout"),
      mName(name),
      mStartMicroseconds(platform::bootClockMicroseconds()),
      mDuration(duration)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Timeout::Impl::Impl");
}

Timeout::Impl::~Impl()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, mLogger, KS_HERE, "kestrova::Timeout::Impl::~Impl");
}

bool Timeout::Impl::expired() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Timeout::Impl::expired");
    const bool expired =
        platform::bootClockMicroseconds() - mStartMicroseconds >= mDuration.totalMicroseconds();
    mLogger.traceReturn(KS_HERE, "bool", "expired", expired);
    return expired;
}

void Timeout::Impl::checkExpired() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Timeout::Impl::checkExpired");
    if (expired())
        throwLogged<TimeoutException>(mLogger, KS_HERE,
                                      mName.empty() ? "timeout expired"
                                                    : mName + " timeout expired");
}

void Timeout::Impl::reset(const Poco::Timespan& duration)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Timeout::Impl::reset");
    mStartMicroseconds = platform::bootClockMicroseconds();
    mDuration = duration;
}

Timeout::Timeout(const std::string& name)
    : mImpl(std::make_unique<Impl>(name, Poco::Timespan(DEFAULT_DURATION_MICROSECONDS)))
{
}

Timeout::Timeout(Timeout&& other) noexcept = default;
Timeout& Timeout::operator=(Timeout&& other) noexcept = default;
Timeout::~Timeout() = default;

void Timeout::checkExpired() const
{
    if (!mImpl)
        throw PrivateImplementationNotFoundException("internal implementation object is null");
    mImpl->checkExpired();
}

void Timeout::reset(std::int64_t milliseconds)
{
    if (!mImpl)
        throw PrivateImplementationNotFoundException("internal implementation object is null");
    // Saturate instead of overflowing: such durations never end anyway.
    constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max() / 1000;
    const std::int64_t clamped = std::max(-LIMIT, std::min(LIMIT, milliseconds));
    mImpl->reset(Poco::Timespan(clamped * 1000));
}

} // namespace kestrova
