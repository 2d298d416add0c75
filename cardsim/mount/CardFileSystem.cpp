#include <cardsim/mount/CardFileSystem.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace cardsim::mount {

namespace {

CardFileSystem& self()
{
    return *static_cast<CardFileSystem*>(fuse_get_context()->private_data);
}

/// A refusal of the card's hook as the errno that the file layer on the
/// other side of the mount turns back into the same Win32 error.
int errnoOf(DWORD error)
{
    switch (error)
    {
    case ERROR_NOT_READY:
        return ENOMEDIUM;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
        return EBUSY;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_FILE_NOT_FOUND:
        return ENOENT;
    default:
        return EIO;
    }
}

/// Runs one operation. No exception may cross into the C library that
/// called it: it becomes the errno reply.
template <typename Operation>
int guarded(Operation&& operation) noexcept
{
    try
    {
        return operation();
    }
    catch (const std::bad_alloc&)
    {
        return -ENOMEM;
    }
    catch (...)
    {
        return -EIO;
    }
}

/// "/.sdxV4/.ksmstrxV4.sdx" -> ".sdxV4/.ksmstrxV4.sdx", as the hook names files.
std::string relativeOf(const char* path)
{
    while (*path == '/')
        ++path;
    return path;
}

} // namespace

/// One open file: the backing descriptor, closed with the object, and the
/// name it was opened by. The hook hears of later I/O under that name even
/// after an unlink, as the platform's file layer reports it.
struct CardFileSystem::OpenFile
{
    explicit OpenFile(std::string name) : relative(std::move(name)) {}
    ~OpenFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int fd = -1;
    const std::string relative;
};

CardFileSystem::OpenFile& CardFileSystem::openFile(const fuse_file_info* fi)
{
    return *reinterpret_cast<OpenFile*>(static_cast<std::uintptr_t>(fi->fh));
}

CardFileSystem::CardFileSystem(std::string backingRoot, std::shared_ptr<platform::MediumHook> hook)
    : mBackingRoot(std::move(backingRoot)), mHook(std::move(hook))
{
}

const fuse_operations& CardFileSystem::operations()
{
    static const fuse_operations table = [] {
        fuse_operations ops{};
        ops.init = [](fuse_conn_info* connection, fuse_config* config) {
            return self().init(connection, config);
        };
        ops.getattr = [](const char* path, struct stat* st, fuse_file_info* fi) {
            return guarded([&] { return self().getattr(path, st, fi); });
        };
        ops.opendir = [](const char* path, fuse_file_info* fi) {
            return guarded([&] { return self().opendir(path, fi); });
        };
        ops.readdir = [](const char*, void* buffer, fuse_fill_dir_t filler, off_t,
                         fuse_file_info* fi, fuse_readdir_flags) {
            return guarded([&] { return self().readdir(buffer, filler, fi); });
        };
        ops.releasedir = [](const char*, fuse_file_info* fi) {
            return guarded([&] { return self().releasedir(fi); });
        };
        ops.mkdir = [](const char* path, mode_t mode) {
            return guarded([&] { return self().mkdir(path, mode); });
        };
        ops.rmdir = [](const char* path) { return guarded([&] { return self().rmdir(path); }); };
        ops.unlink = [](const char* path) { return guarded([&] { return self().unlink(path); }); };
        ops.truncate = [](const char* path, off_t size, fuse_file_info* fi) {
            return guarded([&] { return self().truncate(path, size, fi); });
        };
        ops.utimens = [](const char* path, const struct timespec times[2], fuse_file_info* fi) {
            return guarded([&] { return self().utimens(path, times, fi); });
        };
        ops.create = [](const char* path, mode_t mode, fuse_file_info* fi) {
            return guarded([&] { return self().create(path, mode, fi); });
        };
        ops.open = [](const char* path, fuse_file_info* fi) {
            return guarded([&] { return self().open(path, fi); });
        };
        ops.read = [](const char*, char* buffer, std::size_t size, off_t offset,
                      fuse_file_info* fi) {
            return guarded([&] { return self().read(buffer, size, offset, fi); });
        };
        ops.write = [](const char*, const char* buffer, std::size_t size, off_t offset,
                       fuse_file_info* fi) {
            return guarded([&] { return self().write(buffer, size, offset, fi); });
        };
        ops.release = [](const char*, fuse_file_info* fi) {
            return guarded([&] { return self().release(fi); });
        };
        return ops;
    }();
    return table;
}

void* CardFileSystem::init(fuse_conn_info*, fuse_config* config)
{
    // Every read and write reaches the card, and every lookup and size is
    // asked afresh: the card rewrites its file behind the kernel's back.
    config->direct_io = 1;
    config->kernel_cache = 0;
    config->auto_cache = 0;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    config->attr_timeout = 0;
    // A deleted file goes at once, not under a hidden name that would keep
    // its directory from being removed; its open descriptor serves on.
    config->hard_remove = 1;
    config->nullpath_ok = 1;
    return this;
}

std::string CardFileSystem::backingPath(const char* path) const
{
    return mBackingRoot + "/" + relativeOf(path);
}

int CardFileSystem::getattr(const char* path, struct stat* st, fuse_file_info* fi)
{
    const int result = fi != nullptr ? ::fstat(openFile(fi).fd, st)
                                     : ::lstat(backingPath(path).c_str(), st);
    return result == 0 ? 0 : -errno;
}

int CardFileSystem::opendir(const char* path, fuse_file_info* fi)
{
    DIR* directory = ::opendir(backingPath(path).c_str());
    if (directory == nullptr)
        return -errno;
    fi->fh = reinterpret_cast<std::uintptr_t>(directory);
    return 0;
}

int CardFileSystem::readdir(void* buffer, fuse_fill_dir_t filler, fuse_file_info* fi)
{
    DIR* directory = reinterpret_cast<DIR*>(static_cast<std::uintptr_t>(fi->fh));
    // The whole listing at once, from the start: a card directory is small.
    ::rewinddir(directory);
    errno = 0;
    while (const dirent* entry = ::readdir(directory))
        if (filler(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            return 0;
    return -errno;
}

int CardFileSystem::releasedir(fuse_file_info* fi)
{
    ::closedir(reinterpret_cast<DIR*>(static_cast<std::uintptr_t>(fi->fh)));
    return 0;
}

int CardFileSystem::mkdir(const char* path, mode_t mode)
{
    return ::mkdir(backingPath(path).c_str(), mode) == 0 ? 0 : -errno;
}

int CardFileSystem::rmdir(const char* path)
{
    return ::rmdir(backingPath(path).c_str()) == 0 ? 0 : -errno;
}

int CardFileSystem::unlink(const char* path)
{
    const std::string relative = relativeOf(path);
    if (const DWORD error = mHook->beforeDelete(relative))
        return -errnoOf(error);
    if (::unlink(backingPath(path).c_str()) != 0)
        return -errno;
    mHook->afterDelete(relative);
    return 0;
}

int CardFileSystem::truncate(const char* path, off_t size, fuse_file_info* fi)
{
    const int result = fi != nullptr ? ::ftruncate(openFile(fi).fd, size)
                                     : ::truncate(backingPath(path).c_str(), size);
    return result == 0 ? 0 : -errno;
}

int CardFileSystem::utimens(const char* path, const struct timespec times[2], fuse_file_info* fi)
{
    if (fi != nullptr)
        return ::futimens(openFile(fi).fd, times) == 0 ? 0 : -errno;
    const std::string backing = backingPath(path);
    const int result = ::utimensat(AT_FDCWD, backing.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return result == 0 ? 0 : -errno;
}

int CardFileSystem::create(const char* path, mode_t mode, fuse_file_info* fi)
{
    return openBacking(path, fi->flags, mode, true, fi);
}

int CardFileSystem::open(const char* path, fuse_file_info* fi)
{
    return openBacking(path, fi->flags, 0, false, fi);
}

int CardFileSystem::openBacking(const char* path, int flags, mode_t mode, bool create,
                                fuse_file_info* fi)
{
    const std::string relative = relativeOf(path);
    if (const DWORD error = mHook->beforeOpen(relative, create))
        return -errnoOf(error);
    // Direct I/O is the mount's business; the backing file is private. Each
    // write lands at the offset the kernel gives, never appended.
    flags &= ~(O_DIRECT | O_APPEND);
    flags |= O_CLOEXEC;
    const std::string backing = backingPath(path);
    auto file = std::make_unique<OpenFile>(relative);
    bool created = false;
    if (create)
    {
        file->fd = ::open(backing.c_str(), flags | O_CREAT | O_EXCL, mode);
        created = file->fd >= 0;
        if (file->fd < 0 && errno == EEXIST && (flags & O_EXCL) == 0)
            file->fd = ::open(backing.c_str(), flags & ~O_CREAT);
    }
    else
    {
        file->fd = ::open(backing.c_str(), flags);
    }
    if (file->fd < 0)
        return -errno;
    mHook->afterOpen(relative, created);
    fi->fh = reinterpret_cast<std::uintptr_t>(file.release());
    fi->direct_io = 1;
    return 0;
}

int CardFileSystem::read(char* buffer, std::size_t size, off_t offset, fuse_file_info* fi)
{
    const OpenFile& file = openFile(fi);
    const auto at = static_cast<std::uint64_t>(offset);
    if (const DWORD error = mHook->beforeRead(file.relative, at, size))
        return -errnoOf(error);
    std::size_t done = 0;
    while (done < size)
    {
        const ssize_t n =
            ::pread(file.fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<int>(done);
}

int CardFileSystem::write(const char* buffer, std::size_t size, off_t offset, fuse_file_info* fi)
{
    const OpenFile& file = openFile(fi);
    const auto at = static_cast<std::uint64_t>(offset);
    if (const DWORD error = mHook->beforeWrite(file.relative, at, size))
        return -errnoOf(error);
    std::size_t done = 0;
    while (done < size)
    {
        const ssize_t n =
            ::pwrite(file.fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // What went out stays written, and the card sees no command in
            // a part of one: the writer learns of the short write.
            if (done != 0)
                return static_cast<int>(done);
            return n < 0 ? -errno : -EIO;
        }
        done += static_cast<std::size_t>(n);
    }
    // The card answers here, before the writer's call returns.
    mHook->afterWrite(file.relative, at, reinterpret_cast<const std::uint8_t*>(buffer), done);
    return static_cast<int>(done);
}

int CardFileSystem::release(fuse_file_info* fi)
{
    std::unique_ptr<OpenFile> file(&openFile(fi));
    const std::string relative = file->relative;
    file.reset();
    mHook->afterClose(relative);
    return 0;
}

} // namespace cardsim::mount
