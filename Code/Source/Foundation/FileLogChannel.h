#pragma once

#include <Poco/FileChannel.h>
#include <Poco/Message.h>

#include <string>

namespace kestrova {

/// The log file output: opens the file, writes one line and closes it again
/// for every message, so that other programs may read, move or delete the
/// file between messages; the next message creates it anew. Rotation,
/// archiving and purging follow the POCO file channel's properties.
///
/// A line that cannot be written (the file cannot be opened, the disk is
/// full) is dropped: logging is called from everywhere, destructors and
/// framework callbacks included, and must not fail them. Code that chooses
/// a log file checks it first with probe().
class FileLogChannel : public Poco::FileChannel
{
public:
    FileLogChannel() = default;

    /// Opens and closes the file at the path as a line's write does, which
    /// creates it when it is missing. The POCO file exception when it cannot
    /// be opened for appending.
    static void probe(const std::string& path);

    /// Never throws.
    void log(const Poco::Message& message) override;

protected:
    ~FileLogChannel() override;
};

} // namespace kestrova
