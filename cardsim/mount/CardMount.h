#pragma once

// Inserting and pulling the simulated card: mounting its file system and
// unmounting it.

#include <cardsim/mount/CardFileSystem.h>

#include <string>

namespace cardsim::mount {

/// A card inserted at a card path. Its file system is mounted on a private
/// mount point (a fresh directory under $TMPDIR or /tmp), and the card path
/// is a symbolic link to the card's root inside the mount, made once the
/// mount stands and removed before the unmount. So the card path exists
/// exactly while the card answers, and it appears and vanishes in one step
/// for every reader: a drive whose root does not exist has no medium. Where
/// the mount is not seen (a mount namespace that did not receive it) the
/// link leads nowhere, never to a directory of the host's own disk.
/// Construction inserts, serve() or the destructor pulls. One per process,
/// on one thread (FUSE's signal handlers are process-wide).
class CardMount
{
public:
    /// Inserts the card. std::runtime_error saying why when it cannot (the
    /// card path exists or has no parent directory, FUSE refuses the
    /// mount); then nothing is left behind. allowOther lets other users'
    /// processes reach the card.
    CardMount(std::string cardPath, CardFileSystem& fileSystem, bool allowOther);
    /// Pulls the card if serve() has not.
    ~CardMount();
    CardMount(const CardMount&) = delete;
    CardMount& operator=(const CardMount&) = delete;

    const std::string& cardPath() const { return mCardPath; }
    const std::string& mountPoint() const { return mMountPoint; }

    /// Answers file operations until SIGINT, SIGTERM or SIGHUP arrives or
    /// the mount point is unmounted from outside, then pulls the card.
    void serve();

private:
    /// The card path goes first: from then on no process finds the card.
    void removeCardPath();
    /// Removes the card path, unmounts, removes the mount point.
    void pull();

    std::string mCardPath;
    std::string mMountPoint;
    fuse_session* mSession = nullptr;
    bool mMountPointMade = false;
    bool mSignalHandlers = false;
    bool mMounted = false;
    bool mLinked = false;
};

} // namespace cardsim::mount
