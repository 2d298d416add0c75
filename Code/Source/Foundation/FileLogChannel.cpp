#include "FileLogChannel.h"

namespace kestrova {

FileLogChannel::~FileLogChannel() = default;

void FileLogChannel::log(const Poco::Message& message)
{
    open();
    try
    {
        Poco::FileChannel::log(message);
    }
    catch (...)
    {
        close();
        throw;
    }
    close();
}

} // namespace kestrova
