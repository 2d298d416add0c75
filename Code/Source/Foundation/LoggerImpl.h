#pragma once

#include <kestrova/Logger.h>

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova {

/// The front's hidden part: a counted reference to the named POCO logger, so
/// that it stays valid even after POCO's logger registry has shut down.
class Logger::Impl
{
public:
    class Manager;

    explicit Impl(const std::string& name);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    virtual ~Impl();

    Poco::Logger& logger() const { return *mLogger; }

    /// 1..8 to POCO's priority; InternalErrorException otherwise.
    static Poco::Message::Priority toPriority(int priority);

    bool is(int priority) const { return mLogger->getLevel() >= toPriority(priority); }
    void log(const SourceLocation& where, std::string_view text, int priority) const;
    void dump(const SourceLocation& where, std::string_view text, const void* bytes,
              std::size_t size, int priority) const;

    /// The message with its four custom fields, its text indented by depth.
    Poco::Message createMessage(Manager& manager, const SourceLocation& where,
                                std::string_view text, std::size_t depth, int priority) const;

    /// The rows of a hex dump, without formatting: indentation, offset, hex
    /// bytes and characters, one row per 32 bytes.
    static std::string dumpRow(const unsigned char* bytes, std::size_t count, std::size_t offset,
                               std::size_t depth);

    static void setLevel(int level);
    static void setLoggerLevels(const std::map<std::string, int>& levels);
    static void setChannels(const LogChannels& channels);
    static void setFileChannelConfig(const FileChannelConfig& config);
    static void setIndentation(bool enabled);
    static int getLevel();

private:
    Poco::Logger* mLogger; // one counted reference, released by the destructor
};

} // namespace kestrova
