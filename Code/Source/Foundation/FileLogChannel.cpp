#include "FileLogChannel.h"

#include "LogManager.h"
#include "SystemLogChannel.h"

#include <kestrova/Logger.h>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>

namespace kestrova {

FileLogChannel::FileLogChannel() : FileLogChannel(std::make_shared<Outage>()) {}

FileLogChannel::FileLogChannel(std::shared_ptr<Outage> outage) : mOutage(std::move(outage)) {}

FileLogChannel::~FileLogChannel() = default;

void FileLogChannel::probe(const std::string& path)
{
    // The operating system would take the path only up to the NUL: a file
    // other than the one named.
    if (path.find('\0') != std::string::npos)
        throw Poco::PathSyntaxException(Logger::printable(path));
    Poco::AutoPtr<Poco::FileChannel> channel(new Poco::FileChannel(path));
    channel->open();
    channel->close();
}

void FileLogChannel::log(const Poco::Message& message)
{
    std::lock_guard<std::mutex> lock(mOutage->mMutex);
    try
    {
        open();
        if (mOutage->mLostLines > 0)
        {
            const std::uint64_t lost = mOutage->mLostLines;
            const std::string text = "lost " + std::to_string(lost) + (lost == 1 ? " log line" : " log lines")
                                     + " while log file '" + Logger::printable(mOutage->mPath)
                                     + "' could not be written";
            const std::shared_ptr<Logger::Impl::Manager> manager = Logger::Impl::Manager::instance();
            const std::optional<Poco::Message> line =
                manager ? manager->ownLine(KS_HERE, text, PRIO_WARNING) : std::nullopt;
            if (line)
                Poco::FileChannel::log(*line);
            mOutage->mLostLines = 0;
            mOutage->mPath.clear();
        }
        Poco::FileChannel::log(message);
    }
    catch (const Poco::Exception& e)
    {
        lose(e.displayText());
    }
    catch (const std::exception& e)
    {
        lose(e.what());
    }
    catch (...)
    {
        lose("unknown failure");
    }
    try
    {
        close();
    }
    catch (...)
    {
        // Closing only releases the file; nothing is left to undo.
    }
}

void FileLogChannel::lose(const std::string& reason)
{
    if (mOutage->mLostLines++ > 0)
        return;   // reported when the outage began
    mOutage->mPath = path();
    try
    {
        const std::shared_ptr<Logger::Impl::Manager> manager = Logger::Impl::Manager::instance();
        if (!manager)
            return;
        const std::optional<Poco::Message> line = manager->ownLine(
            KS_HERE,
            "cannot write log file '" + Logger::printable(mOutage->mPath) + "': " + Logger::printable(reason),
            PRIO_WARNING);
        if (line)
            Poco::AutoPtr<SystemLogChannel>(new SystemLogChannel())->log(*line);
    }
    catch (...)
    {
        // The event log failing too leaves nowhere to report to; the lines
        // are still counted for the file.
    }
}

} // namespace kestrova
