#pragma once

#include <kestrova/Releasable.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kestrova {

/// Keeps the card's file system awake while held: a service task of its own
/// creates the wake-lock file and removes it again at once, then every 5 s,
/// from aquire() until release(). The file is named as the card names it
/// ("E:\.ksmstrxV4.fswl") and resolved through the drive table at each touch.
/// A file operation that fails ends the task quietly; the next aquire()
/// starts a new one. Building it starts its pool's one thread; destruction
/// releases and ends it. aquire() and release() may come from any thread.
class FilesystemWakeLock : public Releasable
{
public:
    class Impl;

    static constexpr std::int64_t PERIOD_MICROSECONDS = 5000000;
    static constexpr std::int64_t SLEEP_STEP_MICROSECONDS = 100000;

    explicit FilesystemWakeLock(const std::string& path);
    ~FilesystemWakeLock() override;
    FilesystemWakeLock(const FilesystemWakeLock&) = delete;
    FilesystemWakeLock& operator=(const FilesystemWakeLock&) = delete;

    /// Starts the wake-lock task unless one is running.
    void aquire();
    /// Stops the wake-lock task and waits until it has ended (within one
    /// sleep step, or after a file operation that is under way); returns at
    /// once when no task runs.
    void release() override;

private:
    std::unique_ptr<Impl> mImpl;
};

} // namespace kestrova
