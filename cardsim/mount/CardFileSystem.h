#pragma once

// The simulated card's files as a FUSE file system.

#include <fuse_lowlevel.h>   // FUSE_USE_VERSION comes from the build

#include <platform/MediumHook.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace cardsim::mount {

/// Serves the files of a backing directory as the directory CARD_DIRECTORY
/// at the top of a mount: the top holds nothing else and no one may change
/// it, so a path into the card leads nowhere wherever the mount is not
/// seen (an unmounted mount point is an empty directory). It shows every
/// file operation to the card's medium hook as the platform's file layer
/// would: before an open, a read, a write and a delete; after an open, a
/// write, a close and a delete. The card answers inside the write, before
/// the writer's call returns. Every file is opened for direct I/O and no
/// name or attribute is cached, so a reader always gets what the card
/// wrote, never a cached copy of its own command. It owns its inodes and
/// the files and directories it opened; what the kernel has not released
/// when it goes (held across an unmount) is closed with it. Runs on the one
/// thread of a FUSE session loop; no exception leaves an operation: each
/// replies with the errno of its failure. The hook outlives the object.
class CardFileSystem
{
public:
    CardFileSystem(std::string backingRoot, std::shared_ptr<platform::MediumHook> hook);
    ~CardFileSystem();
    CardFileSystem(const CardFileSystem&) = delete;
    CardFileSystem& operator=(const CardFileSystem&) = delete;

    /// The card's root, the one entry at the top of the mount.
    static constexpr const char* CARD_DIRECTORY = "card";

    /// The FUSE operations; their user data must be this object.
    static const fuse_lowlevel_ops& operations();

    // Each operation replies to the request and returns 0, or returns the
    // errno to reply with, having replied nothing.
    int lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
    int forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t lookups);
    int getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    int setattr(fuse_req_t req, fuse_ino_t ino, const struct stat* attr, int toSet,
                fuse_file_info* fi);
    int opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    int readdir(fuse_req_t req, std::size_t size, off_t offset, fuse_file_info* fi);
    int releasedir(fuse_req_t req, fuse_file_info* fi);
    int mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
    int rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
    int unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
    int create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
               fuse_file_info* fi);
    int open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    int read(fuse_req_t req, std::size_t size, off_t offset, fuse_file_info* fi);
    int write(fuse_req_t req, const char* buffer, std::size_t size, off_t offset,
              fuse_file_info* fi);
    int release(fuse_req_t req, fuse_file_info* fi);

private:
    /// A name the kernel knows by an inode number: its path below the
    /// card's root ("" for the root itself) and how many lookups the kernel
    /// holds. The top (FUSE_ROOT_ID) is no node.
    struct Node
    {
        std::string relative;
        std::uint64_t lookups = 0;
    };
    struct OpenFile;
    struct DirectoryCloser
    {
        void operator()(DIR* directory) const;
    };

    static constexpr fuse_ino_t CARD_INODE = FUSE_ROOT_ID + 1;

    /// The path of a name in a directory of the card; 0, or ENOENT for an
    /// unknown directory, EACCES at the top.
    int childPath(fuse_ino_t parent, const char* name, std::string& relative) const;
    /// The top's listing: ".", ".." and the card's root.
    int listTop(fuse_req_t req, std::size_t size, off_t offset);
    std::string backingPath(const std::string& relative) const;
    /// The entry of an existing path (of the open descriptor fd unless it is
    /// -1), counting the kernel's lookup of it; 0 or an errno.
    int entryOf(const std::string& relative, int fd, fuse_entry_param& entry);
    fuse_ino_t inodeFor(const std::string& relative);
    /// The name is gone: a later file of that name gets a new inode.
    void unname(const std::string& relative);
    OpenFile* openFile(const fuse_file_info* fi) const;
    int openBacking(fuse_req_t req, const std::string& relative, int flags, mode_t mode,
                    bool create, fuse_file_info* fi);

    std::string mBackingRoot;
    std::shared_ptr<platform::MediumHook> mHook;
    std::map<fuse_ino_t, Node> mNodes;
    std::map<std::string, fuse_ino_t> mInodeOfPath;
    fuse_ino_t mNextInode = CARD_INODE + 1;
    std::uint64_t mNextHandle = 1;
    std::map<std::uint64_t, std::unique_ptr<OpenFile>> mFiles;
    std::map<std::uint64_t, std::unique_ptr<DIR, DirectoryCloser>> mDirectories;
};

} // namespace cardsim::mount
