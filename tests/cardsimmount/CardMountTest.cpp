// The simulated card behind FUSE, as another process sees it: the mount
// program runs as a child, and the product's engines talk to it through
// the platform's file layer and a drive mapped to the card path, with no
// medium hook in this process.

#include "CardMountProcess.h"

#include <Smartcard/MicroSDV1Engine.h>
#include <Smartcard/MicroSDV2Engine.h>
#include <Smartcard/MicroSDV4Engine.h>
#include <Smartcard/SmartcardException.h>

#include <cardsim/Chip.h>

#include <platform/Drives.h>
#include <platform/Win32File.h>
#include <platform/testing/ManualClock.h>
#include <platform/testing/TemporaryDirectory.h>

#include "support/ChipCommands.h"
#include "support/ExpectThrow.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace kestrova;
using namespace kestrova::Smartcard;
using iso7816::CommandApdu;
using cardsim::Bytes;
using chip_commands::answerOf;
using chip_commands::apdu;
using chip_commands::countingAnswer;
using chip_commands::selectApplication;

namespace {

std::vector<std::string> entriesOf(const std::string& directory)
{
    std::vector<std::string> names;
    for (Poco::DirectoryIterator it(directory), end; it != end; ++it)
        names.push_back(it.name());
    return names;
}

std::vector<std::string> sortedEntriesOf(const std::string& directory)
{
    std::vector<std::string> names = entriesOf(directory);
    std::sort(names.begin(), names.end());
    return names;
}

/// GetVolumeInformationA's last error for drive E: ERROR_SUCCESS when the
/// drive has its medium.
DWORD volumeState()
{
    char name[64];
    return GetVolumeInformationA("E:\\", name, sizeof name, nullptr, nullptr, nullptr, nullptr, 0)
               ? ERROR_SUCCESS
               : GetLastError();
}

/// A card path in a fresh directory, mapped as removable drive E. The path
/// itself does not exist until a card is inserted there.
class CardMountTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "FUSE cannot be mounted here: /dev/fuse is missing or not usable";
        platform::Drive drive;
        drive.root = mCardPath;
        drive.type = DRIVE_REMOVABLE;
        drive.volumeName = "KSCARD";
        platform::DriveTable::set('E', drive);
    }

    void TearDown() override
    {
        platform::DriveTable::clear();
    }

    /// Inserts a card; null when it could not be, with mSkipReason set
    /// when this machine refuses FUSE mounts, else with a failure added.
    std::unique_ptr<CardMountProcess> insert(const std::string& generation)
    {
        auto card = std::make_unique<CardMountProcess>(
            std::vector<std::string>{"--generation", generation, mCardPath});
        if (card->inserted())
            return card;
        if (card->output().find("cannot mount") != std::string::npos)
            mSkipReason = "FUSE cannot be mounted here: " + card->output();
        else
            ADD_FAILURE() << "not inserted: " << card->output();
        return nullptr;
    }

    /// Pulls the card and checks that it took its path and mount with it.
    void pull(CardMountProcess& card)
    {
        const CardMountProcess::Outcome outcome = card.pull();
        EXPECT_EQ(0, outcome.exitCode) << outcome.output;
        EXPECT_NE(std::string::npos, outcome.output.find("pulled")) << outcome.output;
        struct stat st{};
        EXPECT_NE(0, ::lstat(mCardPath.c_str(), &st)) << "the card path outlived the card";
        EXPECT_FALSE(Poco::File(card.mountPoint()).exists());
        EXPECT_FALSE(isMountedAtOrBelow(card.mountPoint()));
        EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_READY), volumeState());
    }

    platform::testing::ManualClock mClock;   // sleeps of the test thread return at once
    platform::testing::TemporaryDirectory mTemporary;
    std::string mDirectory = mTemporary.path();
    std::string mCardPath = mDirectory + "/card";
    std::string mSkipReason;
};

#define INSERT_OR_SKIP(card, generation)                                                           \
    auto card = insert(generation);                                                                \
    if (!card)                                                                                     \
    {                                                                                              \
        if (!mSkipReason.empty())                                                                  \
            GTEST_SKIP() << mSkipReason;                                                           \
        return;                                                                                    \
    }

} // namespace

TEST_F(CardMountTest, EveryGenerationAnswersTheEnginesThroughTheMount)
{
    const struct
    {
        const char* generation;
        std::function<std::unique_ptr<MicroSDEngine>()> makeEngine;
        const char* exchangeDirectory;
        std::size_t longAnswer;
    } cases[] = {
        {"V1", [] { return std::make_unique<MicroSDV1Engine>("E:\\"); }, ".sdxV1", 600},
        {"V2", [] { return std::make_unique<MicroSDV2Engine>("E:\\"); }, ".sdxV2", 4000},
        {"V4", [] { return std::make_unique<MicroSDV4Engine>("E:\\"); }, ".sdxV4", 4000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.generation);
        EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_READY), volumeState());
        INSERT_OR_SKIP(card, c.generation);
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), volumeState());

        std::unique_ptr<MicroSDEngine> engine = c.makeEngine();
        engine->identifyCard();
        const Bytes atr = cardsim::Iso7816Chip::defaultAtr();
        EXPECT_EQ(ByteString(atr.begin(), atr.end()), engine->reset().serialize());
        engine->open();
        EXPECT_TRUE(Poco::File(mCardPath + "/" + c.exchangeDirectory).isDirectory());
        EXPECT_EQ((ByteString{0x90, 0x00}), engine->transceive(selectApplication()).serialize());
        EXPECT_EQ(countingAnswer(c.longAnswer),
                  engine->transceive(answerOf(c.longAnswer)).serialize());
        engine->close();
        EXPECT_TRUE(entriesOf(mCardPath).empty());

        pull(*card);
    }
}

TEST_F(CardMountTest, PullingTheCardFailsWhatStillHoldsItsFiles)
{
    INSERT_OR_SKIP(card, "V4");
    MicroSDV4Engine engine("E:\\");
    engine.open();
    EXPECT_EQ((ByteString{0x90, 0x00}), engine.transceive(selectApplication()).serialize());
    Poco::File(mCardPath + "/data").createDirectories();
    HANDLE held = CreateFileA("E:\\data\\held", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_FLAG_WRITE_THROUGH, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    DIR* listing = ::opendir((mCardPath + "/data").c_str());
    ASSERT_NE(nullptr, listing);

    // Both files and the directory stay open across the pull; the pull
    // must not wait for them, and the card closes its side of them.
    pull(*card);
    EXPECT_EQ(nullptr, ::readdir(listing));
    EXPECT_EQ(0, ::closedir(listing));
    DWORD written = 0;
    EXPECT_FALSE(WriteFile(held, "x", 1, &written, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_READY), GetLastError());
    EXPECT_TRUE(CloseHandle(held));
    expectThrowWithText<InvalidHandleException>([&] { engine.transceive(selectApplication()); },
                                                "SdxFile could not be openend ('Path not found')");
    engine.close();
    EXPECT_TRUE(engine.isClosed());
}

TEST_F(CardMountTest, ACardIsInsertedOnlyWhereNothingIsInTheWay)
{
    Poco::File(mDirectory + "/directory").createDirectories();
    std::ofstream(mDirectory + "/file") << "host data";
    const struct
    {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
        const char* message;
    } cases[] = {
        {"an empty directory", {mDirectory + "/directory"}, 1, "must not exist"},
        {"a file", {mDirectory + "/file"}, 1, "must not exist"},
        {"a missing directory", {mDirectory + "/missing/card"}, 1, "does not exist"},
        {"an unknown generation", {"--generation", "V3", mCardPath}, 2, "no card of generation V3"},
        {"no card path", {"--generation", "V4"}, 2, "no card path"},
        {"two card paths", {mCardPath, mDirectory + "/other"}, 2, "one card path only"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CardMountProcess::Outcome outcome = CardMountProcess::run(c.arguments);
        EXPECT_EQ(c.exitCode, outcome.exitCode);
        EXPECT_NE(std::string::npos, outcome.output.find(c.message)) << outcome.output;
        EXPECT_EQ((std::vector<std::string>{"directory", "file"}), sortedEntriesOf(mDirectory));
        EXPECT_TRUE(entriesOf(mDirectory + "/directory").empty());
        EXPECT_FALSE(isMountedAtOrBelow(mDirectory));
    }
}

namespace {

/// A child process in a mount namespace of its own, made now: mounts made
/// later elsewhere do not reach it. It tries the card path when told to.
class PrivateNamespaceProcess
{
public:
    explicit PrivateNamespaceProcess(const std::string& cardPath) : mCardPath(cardPath)
    {
        if (::pipe(mReady) != 0 || ::pipe(mGo) != 0)
            return;
        mPid = ::fork();
        if (mPid == 0)
            child();
        ::close(mReady[1]);
        ::close(mGo[0]);
    }
    ~PrivateNamespaceProcess()
    {
        ::close(mReady[0]);
        ::close(mGo[1]);
        if (mPid > 0)
            ::waitpid(mPid, nullptr, 0);
    }

    /// Whether the namespace could be made (it needs the right to mount).
    bool ready() { return mPid > 0 && readByte() == 'R'; }

    /// What the child found: 'N' when the card path led nowhere and
    /// nothing could be made below it.
    char tryCardPath()
    {
        const char go = 'G';
        if (::write(mGo[1], &go, 1) != 1)
            return 0;
        return readByte();
    }

private:
    char readByte()
    {
        char c = 0;
        return ::read(mReady[0], &c, 1) == 1 ? c : 0;
    }

    [[noreturn]] void child()
    {
        ::close(mReady[0]);
        ::close(mGo[1]);
        char answer = 'R';
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            answer = 'F';
        if (::write(mReady[1], &answer, 1) != 1 || answer != 'R')
            ::_exit(1);
        char go = 0;
        if (::read(mGo[0], &go, 1) != 1)
            ::_exit(1);
        struct stat st{};
        const bool leadsNowhere = ::stat(mCardPath.c_str(), &st) != 0 && errno == ENOENT;
        const bool nothingMade = ::mkdir((mCardPath + "/probe").c_str(), 0755) != 0 &&
                                 ::open((mCardPath + "/file").c_str(), O_CREAT | O_RDWR, 0644) < 0;
        answer = leadsNowhere && nothingMade ? 'N' : 'Y';
        ::_exit(::write(mReady[1], &answer, 1) == 1 ? 0 : 1);
    }

    const std::string mCardPath;
    pid_t mPid = -1;
    int mReady[2] = {-1, -1};
    int mGo[2] = {-1, -1};
};

} // namespace

// A driver in a mount namespace made before the card went in does not see
// the mount. The card path must lead nowhere there, not to the empty mount
// point on the host's own disk, where the driver would make its files.
TEST_F(CardMountTest, WhereTheMountIsNotSeenTheCardPathLeadsNowhere)
{
    PrivateNamespaceProcess elsewhere(mCardPath);
    if (!elsewhere.ready())
        GTEST_SKIP() << "no mount namespace of its own can be made here";
    INSERT_OR_SKIP(card, "V4");
    EXPECT_EQ('N', elsewhere.tryCardPath());
    pull(*card);   // the mount point is removed: nothing was made in it
}

// The card's answer replaces the command inside the write. A reader that
// goes through the kernel's page cache would get its own command back; the
// mount serves every file for direct I/O, so even plain buffered I/O sees
// the card.
TEST_F(CardMountTest, BufferedIoSeesTheCardsAnswer)
{
    INSERT_OR_SKIP(card, "V4");
    ASSERT_EQ(0, ::mkdir((mCardPath + "/.sdxV4").c_str(), 0755));
    const int fd = ::open((mCardPath + "/.sdxV4/.ksmstrxV4.sdx").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_LE(0, fd);
    MicroSDV4Engine::CommandBlock command(apdu({0x20, 0x13, 0x00, 0x80, 0x00}));   // GET STATUS
    ASSERT_EQ(4096, ::pwrite(fd, command.data(0), 4096, 0));
    std::vector<std::uint8_t> block(4096);
    ASSERT_EQ(4096, ::pread(fd, block.data(), block.size(), 0));
    // Terminal answer: ICC present, not powered.
    EXPECT_EQ((Bytes{0x02, 0x00, 0x00, 0x05, 0x80, 0x01, 0x03, 0x90, 0x00, 0x00}),
              Bytes(block.begin(), block.begin() + 10));
    ::close(fd);
    pull(*card);
}

TEST_F(CardMountTest, OtherFilesAreKeptAsWritten)
{
    INSERT_OR_SKIP(card, "V4");
    Poco::File(mCardPath + "/data/deeper").createDirectories();
    alignas(4096) static std::uint8_t sector[4096];
    for (std::size_t i = 0; i < sizeof sector; ++i)
        sector[i] = static_cast<std::uint8_t>(i * 7);

    // Unbuffered and written through, as the product opens its files.
    const auto create = [] {
        return CreateFileA("E:\\data\\deeper\\file", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING,
                           nullptr);
    };
    HANDLE file = create();
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DWORD count = 0;
    EXPECT_TRUE(WriteFile(file, sector, sizeof sector, &count, nullptr));
    EXPECT_TRUE(WriteFile(file, sector, sizeof sector, &count, nullptr));
    EXPECT_EQ(8192u, GetFileSize(file, nullptr));
    alignas(4096) static std::uint8_t readBack[4096];
    EXPECT_EQ(4096u, SetFilePointer(file, 4096, nullptr, FILE_BEGIN));
    EXPECT_TRUE(ReadFile(file, readBack, sizeof readBack, &count, nullptr));
    EXPECT_EQ(4096u, count);
    EXPECT_EQ(0, std::memcmp(sector, readBack, sizeof sector));
    EXPECT_TRUE(CloseHandle(file));

    // Opened again to be replaced: truncated to nothing.
    file = create();
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    EXPECT_EQ(0u, GetFileSize(file, nullptr));
    EXPECT_TRUE(CloseHandle(file));

    EXPECT_TRUE(DeleteFileA("E:\\data\\deeper\\file"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("E:\\data\\deeper\\file"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    Poco::File(mCardPath + "/data").remove(true);
    EXPECT_TRUE(entriesOf(mCardPath).empty());
    pull(*card);
}
