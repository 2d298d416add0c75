#include <kestrova/Logger.h>

#include "LogManager.h"
#include "LoggerImpl.h"

#include <kestrova/Exception.h>

#include <Poco/Thread.h>

#include <cstdio>

namespace kestrova {

namespace {

const char* const LINE_NAMES[] = {"",        "Fatal",       "Critical", "Error", "Warning",
                                  "Notice",  "Information", "Debug",    "Trace"};

std::string padRight(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

} // namespace

Poco::Message::Priority Logger::Impl::toPriority(int priority)
{
    if (priority < PRIO_FATAL || priority > PRIO_TRACE)
        throw InternalErrorException("priority can not be matched");
    return static_cast<Poco::Message::Priority>(priority);
}

Poco::Message Logger::Impl::createMessage(const SourceLocation& where, std::string_view text,
                                          std::size_t depth, int priority) const
{
    std::string indented(4 * depth, ' ');
    indented.append(text);
    Poco::Message message(mLogger.name(), indented, toPriority(priority));
    message.set("PADDED_LOGGERNAME",
                padRight(mLogger.name(), LogManager::instance()->updateMaxLoggerNameLength(mLogger.name())));
    message.set("SOURCE_FILE", where.text());
    char tid[24];
    std::snprintf(tid, sizeof tid, "%5ld", message.getTid());
    message.set("ALIGNED_TID", tid);
    message.set("LOGLEVEL", padRight(LINE_NAMES[priority], 11));
    return message;
}

Logger::Logger(const std::string& name)
{
    LogManager::instance();
    mImpl = std::make_unique<Impl>(Poco::Logger::get(name));
}

Logger::Logger(const Logger& other)
    : mImpl(other.mImpl ? std::make_unique<Impl>(other.mImpl->logger()) : nullptr)
{
}

Logger& Logger::operator=(const Logger& other)
{
    if (this != &other)
        mImpl = other.mImpl ? std::make_unique<Impl>(other.mImpl->logger()) : nullptr;
    return *this;
}

Logger::~Logger() = default;

void Logger::log(const SourceLocation& where, std::string_view text, int priority) const
{
    if (!mImpl)
        throw PrivateImplementationNotFoundException("internal implementation object is null");
    const Poco::Message::Priority prio = Impl::toPriority(priority);
    if (mImpl->logger().getLevel() < prio)
        return;
    mImpl->logger().log(
        mImpl->createMessage(where, text, LogManager::instance()->getIndentation(), priority));
}

void Logger::dump(const SourceLocation& where, std::string_view text, const void* bytes,
                  std::size_t size, int priority) const
{
    if (!is(priority))
        return;
    static const char HEX[] = "0123456789ABCDEF";
    const auto* data = static_cast<const unsigned char*>(bytes);
    std::string out(text);
    out += '\n';
    for (std::size_t i = 0; i < size; ++i)
    {
        out += HEX[data[i] >> 4];
        out += HEX[data[i] & 0x0F];
        out += ' ';
    }
    log(where, out, priority);
}

bool Logger::is(int priority) const
{
    if (!mImpl)
        throw PrivateImplementationNotFoundException("internal implementation object is null");
    return mImpl->logger().getLevel() >= Impl::toPriority(priority);
}

const std::string& Logger::name() const
{
    if (!mImpl)
        throw PrivateImplementationNotFoundException("internal implementation object is null");
    return mImpl->logger().name();
}

void Logger::traceReturnVoid(const SourceLocation& where) const
{
    if (is(PRIO_TRACE))
        log(where, "returns (void)", PRIO_TRACE);
}

std::string Logger::toText(unsigned char value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

void Logger::setLevel(int level)
{
    LogManager::instance();
    Poco::Logger::root().setLevel(level);
    Poco::Logger::setLevel("", level);
}

int Logger::getLevel()
{
    LogManager::instance();
    return Poco::Logger::root().getLevel();
}

void Logger::setIndentation(bool enabled)
{
    LogManager::instance()->setIndentation(enabled);
}

} // namespace kestrova
