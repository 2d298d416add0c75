#include <kestrova/Logger.h>

#include "LogManager.h"
#include "LoggerImpl.h"

#include <kestrova/Exception.h>
#include <kestrova/LoggerLoglevelConfig.h>
#include <kestrova/ThrowLogged.h>

#include <cstdio>

namespace kestrova {

namespace {

// Names of the priorities in the LOGLEVEL field; 0 has none.
const char* const LINE_NAMES[] = {"",       "Fatal",       "Critical", "Error", "Warning",
                                  "Notice", "Information", "Debug",    "Trace"};

constexpr std::size_t DUMP_ROW_BYTES = 32;

std::string padRight(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

void applyLevels(const std::map<std::string, int>& levels)
{
    for (const auto& [name, level] : levels)
        Poco::Logger::get(name).setLevel(level);
}

Logger::Impl& implOf(const std::unique_ptr<Logger::Impl>& impl)
{
    if (!impl)
        throw PrivateImplementationNotFoundException("internal implementation object is null");
    return *impl;
}

} // namespace

// --- Logger::Impl ---------------------------------------------------------

Logger::Impl::Impl(const std::string& name) : mLogger(&Poco::Logger::get(name))
{
    mLogger->duplicate();
}

Logger::Impl::~Impl()
{
    mLogger->release();
}

Poco::Message::Priority Logger::Impl::toPriority(int priority)
{
    if (priority < PRIO_FATAL || priority > PRIO_TRACE)
        throw InternalErrorException("priority can not be matched");
    return static_cast<Poco::Message::Priority>(priority);
}

Poco::Message Logger::Impl::createMessage(Manager& manager, const SourceLocation& where,
                                          std::string_view text, std::size_t depth,
                                          int priority) const
{
    std::string indented(4 * depth, ' ');
    indented.append(text);
    Poco::Message message(mLogger->name(), indented, toPriority(priority));
    message.set("PADDED_LOGGERNAME",
                padRight(mLogger->name(), manager.updateMaxLoggerNameLength(mLogger->name())));
    message.set("SOURCE_FILE", where.text());
    char tid[24];
    std::snprintf(tid, sizeof tid, "%5ld", message.getTid());
    message.set("ALIGNED_TID", tid);
    message.set("LOGLEVEL", padRight(LINE_NAMES[priority], 11));
    return message;
}

void Logger::Impl::log(const SourceLocation& where, std::string_view text, int priority) const
{
    if (!is(priority))
    {
        Manager::updateMaxLoggerNameLength(mLogger->name());
        return;
    }
    // Null while the manager is being built on this thread or after it is gone.
    const std::shared_ptr<Manager> manager = Manager::instance();
    if (!manager)
        return;
    mLogger->log(createMessage(*manager, where, text, manager->getIndentation(), priority));
}

std::string Logger::Impl::dumpRow(const unsigned char* bytes, std::size_t count,
                                  std::size_t offset, std::size_t depth)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string row(4 * depth, ' ');
    char offsetText[24];
    std::snprintf(offsetText, sizeof offsetText, "%04zX  ", offset);
    row += offsetText;
    for (std::size_t i = 0; i < count; ++i)
    {
        row += HEX[bytes[i] >> 4];
        row += HEX[bytes[i] & 0x0F];
        row += i == 7 ? "  " : " ";
    }
    // Keep the character column in place for short rows: the wider gap
    // after the 8th byte, then three blanks per missing byte.
    if (count < 8)
        row += ' ';
    row.append(3 * (DUMP_ROW_BYTES - count), ' ');
    row += ' ';
    for (std::size_t i = 0; i < count; ++i)
        row += (bytes[i] >= 0x20 && bytes[i] <= 0x7E) ? static_cast<char>(bytes[i]) : '.';
    return row;
}

void Logger::Impl::dump(const SourceLocation& where, std::string_view text, const void* bytes,
                        std::size_t size, int priority) const
{
    if (!is(priority))
    {
        Manager::updateMaxLoggerNameLength(mLogger->name());
        return;
    }
    const std::shared_ptr<Manager> manager = Manager::instance();
    if (!manager)
        return;
    const std::size_t depth = manager->getIndentation();
    Poco::Message message = createMessage(*manager, where, text, depth, priority);

    // Each row is a complete line of its own, formatted like any message.
    Poco::Message rowMessage(message);
    std::string rows;
    const auto* data = static_cast<const unsigned char*>(bytes);
    for (std::size_t offset = 0; offset < size; offset += DUMP_ROW_BYTES)
    {
        rowMessage.setText(dumpRow(data + offset, std::min(DUMP_ROW_BYTES, size - offset), offset, depth));
        if (!rows.empty())
            rows += '\n';
        manager->formatter()->format(rowMessage, rows);
    }
    message.setText(message.getText() + "\n" + rows);
    mLogger->log(message);
}

void Logger::Impl::setLevel(int level)
{
    Poco::Logger::root().setLevel(level);
    Poco::Logger::setLevel("", level);
    if (const std::shared_ptr<Manager> manager = Manager::instance())
    {
        auto session = manager->levels().exclusiveSession();
        applyLevels(session->value());
    }
}

void Logger::Impl::setLoggerLevels(const std::map<std::string, int>& levels)
{
    const std::shared_ptr<Manager> manager = Manager::instance();
    if (!manager)
        return;
    // One session for the whole change: concurrent calls apply whole maps.
    auto session = manager->levels().exclusiveSession();
    session->value() = levels;
    applyLevels(session->value());
}

void Logger::Impl::setChannels(const LogChannels& channels)
{
    const std::shared_ptr<Manager> manager = Manager::instance();
    if (!manager)
        return;
    manager->removeChannels();
    if (channels.getFile())
        manager->addFileChannel();
    if (channels.getSystemLog())
        manager->addSystemLogChannel();
    if (channels.getConsole())
        manager->addConsoleChannel();
}

void Logger::Impl::setFileChannelConfig(const FileChannelConfig& config)
{
    if (const std::shared_ptr<Manager> manager = Manager::instance())
        manager->fileChannelConfig().exclusiveSession()->value() = config;
}

void Logger::Impl::setIndentation(bool enabled)
{
    if (const std::shared_ptr<Manager> manager = Manager::instance())
        manager->logConfig().exclusiveSession()->value().indentation = enabled;
}

int Logger::Impl::getLevel()
{
    return Poco::Logger::root().getLevel();
}

// --- Logger ---------------------------------------------------------------

Logger::Logger(const std::string& name)
{
    // Sets up the pipeline before the first named logger exists; null (and
    // harmless) while the manager's own guards build their loggers.
    Impl::Manager::instance();
    mImpl = std::make_unique<Impl>(name);
    mPocoLogger = &mImpl->logger();
    mNameWidth = &Impl::Manager::maxLoggerNameLength();
}

Logger::Logger(const Logger& other)
    : mImpl(other.mImpl ? std::make_unique<Impl>(other.mImpl->logger().name()) : nullptr)
    , mPocoLogger(mImpl ? &mImpl->logger() : nullptr)
    , mNameWidth(&Impl::Manager::maxLoggerNameLength())
{
}

Logger& Logger::operator=(const Logger& other)
{
    if (this != &other)
    {
        mImpl = other.mImpl ? std::make_unique<Impl>(other.mImpl->logger().name()) : nullptr;
        mPocoLogger = mImpl ? &mImpl->logger() : nullptr;
    }
    return *this;
}

Logger::~Logger() = default;

void Logger::logChecked(const SourceLocation& where, std::string_view text, int priority) const
{
    implOf(mImpl).log(where, text, priority);
}

void Logger::dumpChecked(const SourceLocation& where, std::string_view text, const void* bytes,
                         std::size_t size, int priority) const
{
    implOf(mImpl).dump(where, text, bytes, size, priority);
}

bool Logger::isChecked(int priority) const
{
    return implOf(mImpl).is(priority);
}

const std::string& Logger::name() const
{
    return implOf(mImpl).logger().name();
}

void Logger::traceReturnVoid(const SourceLocation& where) const
{
    if (is(PRIO_TRACE))
        log(where, "returns (void)", PRIO_TRACE);
}

std::string Logger::byteText(unsigned char value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of the bytes
// (1 to 4) with its code point, or 0 when they start with none: a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate,
// a code point above U+10FFFF, or one of the bytes C0, C1, F5 to FF.
std::size_t utf8Sequence(std::string_view bytes, char32_t& codePoint)
{
    const auto at = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = at(0);
    if (lead < 0x80)
    {
        codePoint = lead;
        return 1;
    }
    std::size_t length = 0;
    // The range of the second byte narrows where a wider range would allow
    // an overlong form, a surrogate or a code point above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    }
    else
        return 0;
    if (bytes.size() < length || at(1) < low || at(1) > high)
        return 0;
    char32_t value = lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i)
    {
        if (at(i) < 0x80 || at(i) > 0xBF)
            return 0;
        value = (value << 6) | (at(i) & 0x3F);
    }
    codePoint = value;
    return length;
}

/// The C1 controls, the line and paragraph separators, and the characters
/// that reorder text in a viewer that follows the bidirectional algorithm:
/// the Arabic letter mark, the left-to-right and right-to-left marks, the
/// embeddings and overrides with their pop, and the isolates. The joiners
/// U+200C and U+200D stay: they join letters and emoji and reorder nothing.
bool showsAsCodePoint(char32_t codePoint)
{
    return (codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x2028 || codePoint == 0x2029
           || codePoint == 0x061C || codePoint == 0x200E || codePoint == 0x200F
           || (codePoint >= 0x202A && codePoint <= 0x202E) || (codePoint >= 0x2066 && codePoint <= 0x2069);
}

} // namespace

std::string Logger::printable(std::string_view text)
{
    static const char HEX[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size())
    {
        char32_t codePoint = 0;
        const std::size_t length = utf8Sequence(text.substr(i), codePoint);
        if (length == 0 || codePoint < 0x20 || codePoint == 0x7F)
        {
            const auto byte = static_cast<unsigned char>(text[i]);
            shown += "\\x";
            shown += HEX[byte >> 4];
            shown += HEX[byte & 0x0F];
            ++i;
        }
        else if (showsAsCodePoint(codePoint))
        {
            shown += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                shown += HEX[(codePoint >> shift) & 0x0F];
            i += length;
        }
        else
        {
            shown.append(text, i, length);
            i += length;
        }
    }
    return shown;
}

void Logger::refuseNullBytes() const
{
    throwLogged<NullPointerException>(*this, KS_HERE, "bytes are null");
}

void Logger::setLevel(int level)
{
    Impl::setLevel(level);
}

void Logger::setLevel(const std::string& levelName)
{
    Impl::setLevel(LoggerLoglevelConfig::parseLevel(levelName));
}

void Logger::setLoggerLevels(const std::map<std::string, int>& levels)
{
    Impl::setLoggerLevels(levels);
}

void Logger::setChannels(const LogChannels& channels)
{
    Impl::setChannels(channels);
}

void Logger::setFileChannelConfig(const FileChannelConfig& config)
{
    Impl::setFileChannelConfig(config);
}

void Logger::setIndentation(bool enabled)
{
    Impl::setIndentation(enabled);
}

int Logger::getLevel()
{
    return Impl::getLevel();
}

} // namespace kestrova
