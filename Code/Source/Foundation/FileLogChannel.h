#pragma once

#include <Poco/FileChannel.h>
#include <Poco/Message.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kestrova {

/// The log file output: opens the file, writes one line and closes it again
/// for every message, so that other programs may read, move or delete the
/// file between messages; the next message creates it anew. Rotation,
/// archiving and purging follow the POCO file channel's properties.
///
/// A line that cannot be written (the file cannot be opened, the disk is
/// full) is dropped: logging is called from everywhere, destructors and
/// framework callbacks included, and must not fail them. The first lost line
/// of an outage is reported once to the event log at Warning, with the file
/// and the reason; the first line that can be written again is preceded in
/// the file by one line that tells how many were lost. Both are lines of the
/// logging set-up's own logger "kestrova.Logger", written only when it admits
/// Warning. Code that chooses a log file checks it first with probe().
class FileLogChannel : public Poco::FileChannel
{
public:
    /// The lines lost since a file output last wrote one. The outputs that
    /// setChannels makes one after the other share one record, so that an
    /// outage across a change of outputs is reported once and counted whole.
    /// Thread-safe.
    class Outage
    {
    public:
        Outage() = default;
        Outage(const Outage&) = delete;
        Outage& operator=(const Outage&) = delete;

    private:
        friend class FileLogChannel;

        std::mutex mMutex;   // held by an output while it writes a line
        std::uint64_t mLostLines = 0;
        std::string mPath;   // the file that failed, while lines are lost
    };

    /// An output with an outage record of its own.
    FileLogChannel();
    explicit FileLogChannel(std::shared_ptr<Outage> outage);

    /// Opens and closes the file at the path as a line's write does, which
    /// creates it when it is missing. The POCO file exception when it cannot
    /// be opened for appending; Poco::PathSyntaxException for a path that
    /// holds a NUL character, which no file name can.
    static void probe(const std::string& path);

    /// Never throws.
    void log(const Poco::Message& message) override;

protected:
    ~FileLogChannel() override;

private:
    /// Counts the line; the first of an outage is reported. Under the
    /// outage's lock.
    void lose(const std::string& reason);

    std::shared_ptr<Outage> mOutage;
};

} // namespace kestrova
