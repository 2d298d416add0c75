#pragma once

// The simulated card's files as a FUSE file system.

#include <fuse.h>   // FUSE_USE_VERSION comes from the build

#include <platform/MediumHook.h>

#include <sys/stat.h>

#include <memory>
#include <string>

namespace cardsim::mount {

/// Serves the files of a backing directory at a mount point and shows every
/// file operation to the card's medium hook as the platform's file layer
/// would: before an open, a read, a write and a delete; after an open, a
/// write, a close and a delete. The card answers inside the write, before
/// the writer's call returns. Every file is opened for direct I/O and the
/// kernel caches no attributes or names, so a reader always gets what the
/// card wrote, never a cached copy of its own command. Runs on the one
/// thread of a FUSE loop; each operation returns 0 or a negative errno and
/// throws nothing. The backing directory and the hook outlive the object.
class CardFileSystem
{
public:
    CardFileSystem(std::string backingRoot, std::shared_ptr<platform::MediumHook> hook);
    CardFileSystem(const CardFileSystem&) = delete;
    CardFileSystem& operator=(const CardFileSystem&) = delete;

    /// The FUSE operations; their private data must be this object.
    static const fuse_operations& operations();

    void* init(fuse_conn_info* connection, fuse_config* config);
    int getattr(const char* path, struct stat* st, fuse_file_info* fi);
    int opendir(const char* path, fuse_file_info* fi);
    int readdir(void* buffer, fuse_fill_dir_t filler, fuse_file_info* fi);
    int releasedir(fuse_file_info* fi);
    int mkdir(const char* path, mode_t mode);
    int rmdir(const char* path);
    int unlink(const char* path);
    int truncate(const char* path, off_t size, fuse_file_info* fi);
    int utimens(const char* path, const struct timespec times[2], fuse_file_info* fi);
    int create(const char* path, mode_t mode, fuse_file_info* fi);
    int open(const char* path, fuse_file_info* fi);
    int read(char* buffer, std::size_t size, off_t offset, fuse_file_info* fi);
    int write(const char* buffer, std::size_t size, off_t offset, fuse_file_info* fi);
    int release(fuse_file_info* fi);

private:
    struct OpenFile;

    static OpenFile& openFile(const fuse_file_info* fi);
    std::string backingPath(const char* path) const;
    int openBacking(const char* path, int flags, mode_t mode, bool create, fuse_file_info* fi);

    std::string mBackingRoot;
    std::shared_ptr<platform::MediumHook> mHook;
};

} // namespace cardsim::mount
