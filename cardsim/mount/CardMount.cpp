#include <cardsim/mount/CardMount.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace cardsim::mount {

namespace {

std::string parentOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool isDirectory(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string makeMountPoint()
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string pattern =
        std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/cardsim-mount.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("cannot make a mount point from " + pattern + ": " +
                                 std::strerror(errno));
    // The card path links to it from elsewhere: the target must be absolute.
    char* absolute = ::realpath(buffer.data(), nullptr);
    if (absolute == nullptr)
    {
        ::rmdir(buffer.data());
        throw std::runtime_error("cannot resolve the mount point " + std::string(buffer.data()));
    }
    const std::string mountPoint = absolute;
    std::free(absolute);
    return mountPoint;
}

} // namespace

CardMount::CardMount(std::string cardPath, CardFileSystem& fileSystem, bool allowOther)
    : mCardPath(std::move(cardPath))
{
    while (mCardPath.size() > 1 && mCardPath.back() == '/')
        mCardPath.pop_back();
    struct stat st{};
    if (::lstat(mCardPath.c_str(), &st) == 0)
        throw std::runtime_error(mCardPath + " exists; the card path must not exist before "
                                             "the card is inserted");
    if (!isDirectory(parentOf(mCardPath)))
        throw std::runtime_error("the directory of " + mCardPath + " does not exist");

    mMountPoint = makeMountPoint();
    mMountPointMade = true;
    std::string options = "fsname=cardsim,subtype=cardsim";
    if (allowOther)
        options += ",allow_other";
    std::vector<std::string> arguments{"cardsim-mount", "-o", options};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    mSession = fuse_session_new(&args, &CardFileSystem::operations(), sizeof(fuse_lowlevel_ops),
                                &fileSystem);
    fuse_opt_free_args(&args);
    try
    {
        if (mSession == nullptr)
            throw std::runtime_error("FUSE refused the file system's options");
        // A signal from here on ends the loop before it starts, so the
        // card is pulled cleanly however early it comes.
        if (fuse_set_signal_handlers(mSession) != 0)
            throw std::runtime_error("cannot install the signal handlers");
        mSignalHandlers = true;
        if (fuse_session_mount(mSession, mMountPoint.c_str()) != 0)
            throw std::runtime_error("cannot mount on " + mMountPoint +
                                     " (is /dev/fuse there, and may this user mount?)");
        mMounted = true;
        const std::string target = mMountPoint + "/" + CardFileSystem::CARD_DIRECTORY;
        if (::symlink(target.c_str(), mCardPath.c_str()) != 0)
            throw std::runtime_error("cannot make the card path " + mCardPath + ": " +
                                     std::strerror(errno));
        mLinked = true;
    }
    catch (...)
    {
        pull();
        throw;
    }
}

CardMount::~CardMount()
{
    pull();
}

void CardMount::serve()
{
    // Its result only tells how the loop ended; the card is pulled either way.
    (void)fuse_session_loop(mSession);
    pull();
}

void CardMount::removeCardPath()
{
    if (mLinked)
    {
        // Only our own link goes: someone may have put something else there.
        const std::string ours = mMountPoint + "/" + CardFileSystem::CARD_DIRECTORY;
        std::vector<char> target(ours.size() + 2);
        const ssize_t n = ::readlink(mCardPath.c_str(), target.data(), target.size());
        if (n >= 0 && std::string(target.data(), static_cast<std::size_t>(n)) == ours)
            ::unlink(mCardPath.c_str());
        mLinked = false;
    }
}

void CardMount::pull()
{
    removeCardPath();
    if (mSession != nullptr)
    {
        // A lazy unmount that ends the connection: what still holds a file
        // of the card loses it, as a reader loses a pulled card.
        if (mMounted)
            fuse_session_unmount(mSession);
        mMounted = false;
        if (mSignalHandlers)
            fuse_remove_signal_handlers(mSession);
        mSignalHandlers = false;
        fuse_session_destroy(mSession);
        mSession = nullptr;
    }
    if (mMountPointMade)
        ::rmdir(mMountPoint.c_str());
    mMountPointMade = false;
}

} // namespace cardsim::mount
