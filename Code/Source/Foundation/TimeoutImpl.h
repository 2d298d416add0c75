#pragma once

#include <kestrova/Logger.h>
#include <kestrova/Timeout.h>

#include <Poco/Timespan.h>

#include <cstdint>
#include <string>

namespace kestrova {

class Timeout::Impl
{
public:
    Impl(const std::string& name, const Poco::Timespan& duration);
    virtual ~Impl();

    bool expired() const;
    void checkExpired() const;
    void reset(const Poco::Timespan& duration);

private:
    Logger mLogger;
    std::string mName;
    std::int64_t mStartMicroseconds;   // boot clock
    Poco::Timespan mDuration;
};

} // namespace kestrova
