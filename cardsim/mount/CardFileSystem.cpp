#include <cardsim/mount/CardFileSystem.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

namespace cardsim::mount {

namespace {

CardFileSystem& self(fuse_req_t req)
{
    return *static_cast<CardFileSystem*>(fuse_req_userdata(req));
}

/// Runs one operation and replies with its failure. No exception may cross
/// into the C library that called it; it fails the request instead.
template <typename Operation>
void serve(fuse_req_t req, Operation&& operation) noexcept
{
    int error;
    try
    {
        error = operation(self(req));
    }
    catch (const std::bad_alloc&)
    {
        error = ENOMEM;
    }
    catch (...)
    {
        error = EIO;
    }
    if (error != 0)
        fuse_reply_err(req, error);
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

void CardFileSystem::DirectoryCloser::operator()(DIR* directory) const
{
    ::closedir(directory);
}

CardFileSystem::CardFileSystem(std::string backingRoot, std::shared_ptr<platform::MediumHook> hook)
    : mBackingRoot(std::move(backingRoot)), mHook(std::move(hook))
{
    mNodes[CARD_INODE] = Node{"", 1};
}

CardFileSystem::~CardFileSystem() = default;

const fuse_lowlevel_ops& CardFileSystem::operations()
{
    static const fuse_lowlevel_ops table = [] {
        fuse_lowlevel_ops ops{};
        ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
            serve(req, [&](CardFileSystem& fs) { return fs.lookup(req, parent, name); });
        };
        ops.forget = [](fuse_req_t req, fuse_ino_t ino, std::uint64_t lookups) {
            serve(req, [&](CardFileSystem& fs) { return fs.forget(req, ino, lookups); });
        };
        ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
            serve(req, [&](CardFileSystem& fs) { return fs.getattr(req, ino, fi); });
        };
        ops.setattr = [](fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet,
                         fuse_file_info* fi) {
            serve(req, [&](CardFileSystem& fs) { return fs.setattr(req, ino, attr, toSet, fi); });
        };
        ops.opendir = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
            serve(req, [&](CardFileSystem& fs) { return fs.opendir(req, ino, fi); });
        };
        ops.readdir = [](fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset,
                         fuse_file_info* fi) {
            serve(req, [&](CardFileSystem& fs) { return fs.readdir(req, size, offset, fi); });
        };
        ops.releasedir = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
            serve(req, [&](CardFileSystem& fs) { return fs.releasedir(req, fi); });
        };
        ops.mkdir = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
            serve(req, [&](CardFileSystem& fs) { return fs.mkdir(req, parent, name, mode); });
        };
        ops.rmdir = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
            serve(req, [&](CardFileSystem& fs) { return fs.rmdir(req, parent, name); });
        };
        ops.unlink = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
            serve(req, [&](CardFileSystem& fs) { return fs.unlink(req, parent, name); });
        };
        ops.create = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                        fuse_file_info* fi) {
            serve(req, [&](CardFileSystem& fs) { return fs.create(req, parent, name, mode, fi); });
        };
        ops.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
            serve(req, [&](CardFileSystem& fs) { return fs.open(req, ino, fi); });
        };
        ops.read = [](fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset,
                      fuse_file_info* fi) {
            serve(req, [&](CardFileSystem& fs) { return fs.read(req, size, offset, fi); });
        };
        ops.write = [](fuse_req_t req, fuse_ino_t, const char* buffer, std::size_t size,
                       off_t offset, fuse_file_info* fi) {
            serve(req, [&](CardFileSystem& fs) { return fs.write(req, buffer, size, offset, fi); });
        };
        ops.release = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
            serve(req, [&](CardFileSystem& fs) { return fs.release(req, fi); });
        };
        return ops;
    }();
    return table;
}

int CardFileSystem::childPath(fuse_ino_t parent, const char* name, std::string& relative) const
{
    if (parent == FUSE_ROOT_ID)
        return EACCES;   // the top holds the card's root and nothing else
    const auto found = mNodes.find(parent);
    if (found == mNodes.end())
        return ENOENT;
    const std::string& directory = found->second.relative;
    relative = directory.empty() ? std::string(name) : directory + "/" + name;
    return 0;
}

std::string CardFileSystem::backingPath(const std::string& relative) const
{
    return relative.empty() ? mBackingRoot : mBackingRoot + "/" + relative;
}

fuse_ino_t CardFileSystem::inodeFor(const std::string& relative)
{
    if (relative.empty())
        return CARD_INODE;
    const auto found = mInodeOfPath.find(relative);
    if (found != mInodeOfPath.end())
        return found->second;
    const fuse_ino_t ino = mNextInode++;
    mNodes[ino] = Node{relative, 0};
    mInodeOfPath[relative] = ino;
    return ino;
}

void CardFileSystem::unname(const std::string& relative)
{
    mInodeOfPath.erase(relative);
}

int CardFileSystem::entryOf(const std::string& relative, int fd, fuse_entry_param& entry)
{
    entry = fuse_entry_param{};
    const int result = fd >= 0 ? ::fstat(fd, &entry.attr)
                               : ::lstat(backingPath(relative).c_str(), &entry.attr);
    if (result != 0)
        return errno;
    // Names and attributes are asked afresh each time (timeouts 0): the
    // card changes its files behind the kernel's back.
    entry.ino = inodeFor(relative);
    entry.attr.st_ino = entry.ino;
    ++mNodes[entry.ino].lookups;
    return 0;
}

int CardFileSystem::lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    std::string relative;
    if (parent == FUSE_ROOT_ID)
    {
        if (std::string(name) != CARD_DIRECTORY)
            return ENOENT;
    }
    else if (const int error = childPath(parent, name, relative))
    {
        return error;
    }
    fuse_entry_param entry;
    if (const int error = entryOf(relative, -1, entry))
        return error;
    fuse_reply_entry(req, &entry);
    return 0;
}

int CardFileSystem::forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t lookups)
{
    const auto found = mNodes.find(ino);
    if (found != mNodes.end() && ino != CARD_INODE)
    {
        Node& node = found->second;
        node.lookups -= std::min(lookups, node.lookups);
        if (node.lookups == 0)
        {
            const auto named = mInodeOfPath.find(node.relative);
            if (named != mInodeOfPath.end() && named->second == ino)
                mInodeOfPath.erase(named);
            mNodes.erase(found);
        }
    }
    fuse_reply_none(req);
    return 0;
}

int CardFileSystem::getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    struct stat st{};
    if (const OpenFile* file = fi != nullptr ? openFile(fi) : nullptr)
    {
        if (::fstat(file->fd, &st) != 0)
            return errno;
    }
    else if (ino == FUSE_ROOT_ID)
    {
        // The top: a directory that no one may change, with the card's
        // root in it.
        if (::lstat(mBackingRoot.c_str(), &st) != 0)
            return errno;
        st.st_mode = S_IFDIR | 0555;
        st.st_nlink = 3;
    }
    else
    {
        const auto found = mNodes.find(ino);
        if (found == mNodes.end())
            return ENOENT;
        if (::lstat(backingPath(found->second.relative).c_str(), &st) != 0)
            return errno;
    }
    st.st_ino = ino;
    fuse_reply_attr(req, &st, 0.0);
    return 0;
}

int CardFileSystem::setattr(fuse_req_t req, fuse_ino_t ino, const struct stat* attr, int toSet,
                            fuse_file_info* fi)
{
    if (ino == FUSE_ROOT_ID)
        return EPERM;
    const auto found = mNodes.find(ino);
    if (found == mNodes.end())
        return ENOENT;
    const OpenFile* file = fi != nullptr ? openFile(fi) : nullptr;
    const std::string backing = backingPath(found->second.relative);
    if (toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))
        return EPERM;
    if (toSet & FUSE_SET_ATTR_MODE)
    {
        const int result = file != nullptr ? ::fchmod(file->fd, attr->st_mode)
                                           : ::chmod(backing.c_str(), attr->st_mode);
        if (result != 0)
            return errno;
    }
    if (toSet & FUSE_SET_ATTR_SIZE)
    {
        const int result = file != nullptr ? ::ftruncate(file->fd, attr->st_size)
                                           : ::truncate(backing.c_str(), attr->st_size);
        if (result != 0)
            return errno;
    }
    if (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))
    {
        timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
        if (toSet & FUSE_SET_ATTR_ATIME)
            times[0] = (toSet & FUSE_SET_ATTR_ATIME_NOW) ? timespec{0, UTIME_NOW} : attr->st_atim;
        if (toSet & FUSE_SET_ATTR_MTIME)
            times[1] = (toSet & FUSE_SET_ATTR_MTIME_NOW) ? timespec{0, UTIME_NOW} : attr->st_mtim;
        const int result = file != nullptr
                               ? ::futimens(file->fd, times)
                               : ::utimensat(AT_FDCWD, backing.c_str(), times, AT_SYMLINK_NOFOLLOW);
        if (result != 0)
            return errno;
    }
    return getattr(req, ino, fi);
}

int CardFileSystem::opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    if (ino == FUSE_ROOT_ID)
    {
        // The top's listing is made up; its handle has no stream.
        fi->fh = mNextHandle++;
        mDirectories.emplace(fi->fh, nullptr);
        fuse_reply_open(req, fi);
        return 0;
    }
    const auto found = mNodes.find(ino);
    if (found == mNodes.end())
        return ENOENT;
    std::unique_ptr<DIR, DirectoryCloser> directory(
        ::opendir(backingPath(found->second.relative).c_str()));
    if (!directory)
        return errno;
    fi->fh = mNextHandle++;
    mDirectories.emplace(fi->fh, std::move(directory));
    fuse_reply_open(req, fi);
    return 0;
}

int CardFileSystem::readdir(fuse_req_t req, std::size_t size, off_t offset, fuse_file_info* fi)
{
    const auto found = mDirectories.find(fi->fh);
    if (found == mDirectories.end())
        return EBADF;
    DIR* directory = found->second.get();
    if (directory == nullptr)
        return listTop(req, size, offset);
    // The offset of an entry is where the directory stream stands after
    // it, so the next call goes on behind the last entry that fitted.
    if (offset == 0)
        ::rewinddir(directory);
    else
        ::seekdir(directory, offset);
    std::vector<char> buffer(size);
    std::size_t used = 0;
    for (;;)
    {
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr)
        {
            if (errno != 0)
                return errno;
            break;
        }
        struct stat st{};
        st.st_ino = entry->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        const std::size_t length = fuse_add_direntry(req, buffer.data() + used, size - used,
                                                     entry->d_name, &st, ::telldir(directory));
        if (length > size - used)
            break;
        used += length;
    }
    fuse_reply_buf(req, buffer.data(), used);
    return 0;
}

int CardFileSystem::listTop(fuse_req_t req, std::size_t size, off_t offset)
{
    const char* const names[] = {".", "..", CARD_DIRECTORY};
    std::vector<char> buffer(size);
    std::size_t used = 0;
    for (off_t next = offset; next < 3; ++next)
    {
        struct stat st{};
        st.st_ino = next == 2 ? CARD_INODE : FUSE_ROOT_ID;
        st.st_mode = S_IFDIR;
        const std::size_t length =
            fuse_add_direntry(req, buffer.data() + used, size - used, names[next], &st, next + 1);
        if (length > size - used)
            break;
        used += length;
    }
    fuse_reply_buf(req, buffer.data(), used);
    return 0;
}

int CardFileSystem::releasedir(fuse_req_t req, fuse_file_info* fi)
{
    mDirectories.erase(fi->fh);
    fuse_reply_err(req, 0);
    return 0;
}

int CardFileSystem::mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode)
{
    std::string relative;
    if (const int error = childPath(parent, name, relative))
        return error;
    if (::mkdir(backingPath(relative).c_str(), mode) != 0)
        return errno;
    fuse_entry_param entry;
    if (const int error = entryOf(relative, -1, entry))
        return error;
    fuse_reply_entry(req, &entry);
    return 0;
}

int CardFileSystem::rmdir(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    std::string relative;
    if (const int error = childPath(parent, name, relative))
        return error;
    if (::rmdir(backingPath(relative).c_str()) != 0)
        return errno;
    unname(relative);
    fuse_reply_err(req, 0);
    return 0;
}

int CardFileSystem::unlink(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    std::string relative;
    if (const int error = childPath(parent, name, relative))
        return error;
    if (const DWORD error = mHook->beforeDelete(relative))
        return errnoOf(error);
    if (::unlink(backingPath(relative).c_str()) != 0)
        return errno;
    unname(relative);
    mHook->afterDelete(relative);
    fuse_reply_err(req, 0);
    return 0;
}

int CardFileSystem::create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                           fuse_file_info* fi)
{
    std::string relative;
    if (const int error = childPath(parent, name, relative))
        return error;
    return openBacking(req, relative, fi->flags, mode, true, fi);
}

int CardFileSystem::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    const auto found = mNodes.find(ino);
    if (found == mNodes.end())
        return ENOENT;
    return openBacking(req, found->second.relative, fi->flags, 0, false, fi);
}

int CardFileSystem::openBacking(fuse_req_t req, const std::string& relative, int flags,
                                mode_t mode, bool create, fuse_file_info* fi)
{
    if (const DWORD error = mHook->beforeOpen(relative, create))
        return errnoOf(error);
    // Direct I/O is the mount's business; the backing file is private. Each
    // write lands at the offset the kernel gives, never appended.
    flags &= ~(O_DIRECT | O_APPEND | O_CREAT | O_EXCL);
    flags |= O_CLOEXEC;
    const std::string backing = backingPath(relative);
    auto file = std::make_unique<OpenFile>(relative);
    bool created = false;
    if (create)
    {
        file->fd = ::open(backing.c_str(), flags | O_CREAT | O_EXCL, mode);
        created = file->fd >= 0;
        if (file->fd < 0 && errno == EEXIST && (fi->flags & O_EXCL) == 0)
            file->fd = ::open(backing.c_str(), flags);
    }
    else
    {
        file->fd = ::open(backing.c_str(), flags);
    }
    if (file->fd < 0)
        return errno;
    fuse_entry_param entry;
    if (create)
        if (const int error = entryOf(relative, file->fd, entry))
            return error;
    mHook->afterOpen(relative, created);
    fi->fh = mNextHandle++;
    fi->direct_io = 1;
    mFiles.emplace(fi->fh, std::move(file));
    if (create)
        fuse_reply_create(req, &entry, fi);
    else
        fuse_reply_open(req, fi);
    return 0;
}

CardFileSystem::OpenFile* CardFileSystem::openFile(const fuse_file_info* fi) const
{
    const auto found = mFiles.find(fi->fh);
    return found == mFiles.end() ? nullptr : found->second.get();
}

int CardFileSystem::read(fuse_req_t req, std::size_t size, off_t offset, fuse_file_info* fi)
{
    const OpenFile* file = openFile(fi);
    if (file == nullptr)
        return EBADF;
    const auto at = static_cast<std::uint64_t>(offset);
    if (const DWORD error = mHook->beforeRead(file->relative, at, size))
        return errnoOf(error);
    std::vector<char> buffer(size);
    std::size_t done = 0;
    while (done < size)
    {
        const ssize_t n = ::pread(file->fd, buffer.data() + done, size - done,
                                  offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    fuse_reply_buf(req, buffer.data(), done);
    return 0;
}

int CardFileSystem::write(fuse_req_t req, const char* buffer, std::size_t size, off_t offset,
                          fuse_file_info* fi)
{
    const OpenFile* file = openFile(fi);
    if (file == nullptr)
        return EBADF;
    const auto at = static_cast<std::uint64_t>(offset);
    if (const DWORD error = mHook->beforeWrite(file->relative, at, size))
        return errnoOf(error);
    std::size_t done = 0;
    while (done < size)
    {
        const ssize_t n =
            ::pwrite(file->fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // What went out stays written, and the card sees no command in
            // a part of one: the writer learns of the short write.
            if (done == 0)
                return n < 0 ? errno : EIO;
            fuse_reply_write(req, done);
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    // The card answers here, before the writer's call returns.
    mHook->afterWrite(file->relative, at, reinterpret_cast<const std::uint8_t*>(buffer), done);
    fuse_reply_write(req, done);
    return 0;
}

int CardFileSystem::release(fuse_req_t req, fuse_file_info* fi)
{
    const auto found = mFiles.find(fi->fh);
    if (found != mFiles.end())
    {
        const std::string relative = found->second->relative;
        mFiles.erase(found);
        mHook->afterClose(relative);
    }
    fuse_reply_err(req, 0);
    return 0;
}

} // namespace cardsim::mount
