#include "FileLogChannel.h"

#include <Poco/AutoPtr.h>

namespace kestrova {

FileLogChannel::~FileLogChannel() = default;

void FileLogChannel::probe(const std::string& path)
{
    Poco::AutoPtr<Poco::FileChannel> channel(new Poco::FileChannel(path));
    channel->open();
    channel->close();
}

void FileLogChannel::log(const Poco::Message& message)
{
    try
    {
        open();
        Poco::FileChannel::log(message);
    }
    catch (...)
    {
        // The line is lost; the next message tries the file again.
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

} // namespace kestrova
