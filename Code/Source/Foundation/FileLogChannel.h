#pragma once

#include <Poco/FileChannel.h>
#include <Poco/Message.h>

namespace kestrova {

/// The log file output: opens the file, writes one line and closes it again
/// for every message, so that other programs may read, move or delete the
/// file between messages; the next message creates it anew. Rotation,
/// archiving and purging follow the POCO file channel's properties.
class FileLogChannel : public Poco::FileChannel
{
public:
    FileLogChannel() = default;

    void log(const Poco::Message& message) override;

protected:
    ~FileLogChannel() override;
};

} // namespace kestrova
