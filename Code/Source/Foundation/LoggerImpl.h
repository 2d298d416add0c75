#pragma once

#include <kestrova/Logger.h>

#include <Poco/Logger.h>
#include <Poco/Message.h>

namespace kestrova {

/// The front's hidden part: the named POCO logger.
class Logger::Impl
{
public:
    explicit Impl(Poco::Logger& logger) : mLogger(logger) {}
    virtual ~Impl() = default;

    Poco::Logger& logger() const { return mLogger; }

    /// 1..8 to POCO's priority; InternalErrorException otherwise.
    static Poco::Message::Priority toPriority(int priority);
    Poco::Message createMessage(const SourceLocation& where, std::string_view text,
                                std::size_t depth, int priority) const;

private:
    Poco::Logger& mLogger;
};

} // namespace kestrova
