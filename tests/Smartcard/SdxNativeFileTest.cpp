#include <Smartcard/SdxNativeFile.h>

#include "SdxFileTestSupport.h"
#include "support/DescriptorFlags.h"
#include "support/ExpectThrow.h"
#include "support/LogCapture.h"

#include <cardsim/TemporaryDrive.h>

#include <kestrova/ErrNo.h>
#include <kestrova/Exception.h>
#include <kestrova/Logger.h>

#include <platform/Drives.h>
#include <platform/Win32Error.h>
#include <platform/Win32File.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <type_traits>

#include <fcntl.h>
#include <unistd.h>

using namespace kestrova::Smartcard;
using namespace kestrova::Smartcard::SdxNativeFile;

static_assert(std::is_base_of_v<std::runtime_error, NativeFileException>);
static_assert(!std::is_base_of_v<kestrova::Exception, NativeFileException>,
              "a catch of the library's exceptions must not catch the native ones");
static_assert(std::is_base_of_v<NativeFileException, OpenError> &&
              std::is_base_of_v<NativeFileException, DeleteError>);

namespace {

std::string errNoText(DWORD code)
{
    SetLastError(code);
    return kestrova::ErrNo::lastError().toString();
}

// Drive E: with a hook that fails opens as a test asks, and sleeps recorded.
class SdxNativeFileTest : public ::testing::Test
{
protected:
    SdxNativeFileTest() { platform::setMediumHook(mDrive.hostRoot(), mHook); }
    ~SdxNativeFileTest() override
    {
        for (SDXHANDLE handle : mHandles)
            close_nothrow(handle);
        platform::setMediumHook(mDrive.hostRoot(), nullptr);
    }

    SDXHANDLE keep(SDXHANDLE handle)
    {
        mHandles.push_back(handle);
        return handle;
    }
    void makeFile(const std::string& name, std::size_t size)
    {
        std::ofstream(mDrive.hostPath(name), std::ios::binary) << std::string(size, 'x');
    }

    cardsim::TemporaryDrive mDrive{'E'};
    std::shared_ptr<sdxtest::OpenFaultHook> mHook = std::make_shared<sdxtest::OpenFaultHook>();
    sdxtest::RecordingSleeper mSleeper;
    std::vector<SDXHANDLE> mHandles;
    alignas(4096) unsigned char mBlock[8192] = {};
};

} // namespace

TEST_F(SdxNativeFileTest, OpenRetriesOnlyWhileTheMediumIsNotReady)
{
    LogCapture capture(kestrova::PRIO_DEBUG);
    const std::string notReady = errNoText(ERROR_NOT_READY);
    const struct {
        const char* name;
        bool existingForm;
        int faults;
        DWORD code;
        int opens;
        std::vector<DWORD> sleeps;
        const char* error;   // nullptr: opens
    } cases[] = {
        {"ready at the fourth try", false, 3, ERROR_NOT_READY, 4, {500, 1000, 2000}, nullptr},
        {"never ready", false, -1, ERROR_NOT_READY, 6, {500, 1000, 2000, 4000, 8000, 16000},
         "open timeout error ("},
        {"existing, never ready", true, -1, ERROR_NOT_READY, 6,
         {500, 1000, 2000, 4000, 8000, 16000}, "open timeout error ("},
        {"existing, ready at the second try", true, 1, ERROR_NOT_READY, 2, {500}, nullptr},
        {"access denied", false, 1, ERROR_ACCESS_DENIED, 1, {}, "open error ("},
    };
    makeFile("ex.sdx", 512);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int opensBefore = mHook->opens();
        mSleeper.mSleeps.clear();
        capture.clear();
        mHook->failOpens(c.faults, c.code);
        const auto open = [&] {
            return keep(c.existingForm ? open_open_existing_throws("E:\\ex.sdx")
                                       : open_create_truncate_throws("E:\\ex.sdx"));
        };
        if (c.error == nullptr)
        {
            SDXHANDLE handle = open();
            EXPECT_TRUE(valid_handle(handle));
            EXPECT_TRUE(capture.contains("tried " + std::to_string(c.opens) + " times"));
            close_nothrow(handle);
        }
        else
        {
            const std::string text = std::string(c.error) +
                                     (c.code == ERROR_NOT_READY ? notReady
                                                                : errNoText(c.code)) + ")";
            expectThrowWithText<OpenError>(open, text);
            EXPECT_TRUE(capture.contains("OpenError: " + text));
        }
        EXPECT_EQ(c.opens, mHook->opens() - opensBefore);
        EXPECT_EQ(c.sleeps, mSleeper.mSleeps);
        mHook->failOpens(0, ERROR_SUCCESS);
    }
}

TEST_F(SdxNativeFileTest, OpenExistingOfAMissingFileFailsAtOnce)
{
    const struct { const char* name; const char* path; } cases[] = {
        {"missing file", "E:\\missing.sdx"},
        {"drive not in the table", "F:\\ex.sdx"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        expectThrowWithText<OpenError>([&] { keep(open_open_existing_throws(c.path)); },
                                       "open error ( 'file does not exist' )");
    }
    mDrive.setMediumPresent(false);
    makeFile("ex.sdx", 512);
    expectThrowWithText<OpenError>([&] { keep(open_open_existing_throws("E:\\ex.sdx")); },
                                   "open error ( 'file does not exist' )");
    EXPECT_EQ(0, mHook->opens());
    EXPECT_TRUE(mSleeper.mSleeps.empty());
}

TEST_F(SdxNativeFileTest, UnbufferedRoundTripAndTheFailuresOfEachTransfer)
{
    makeFile("ex.sdx", 8192);
    SDXHANDLE handle = keep(open_create_truncate_throws("E:\\ex.sdx"));
    EXPECT_EQ(0u, size_throws(handle));   // truncated

    for (std::size_t i = 0; i < sizeof mBlock; ++i)
        mBlock[i] = static_cast<unsigned char>(i % 251);
    write_throws(handle, mBlock, 8192);
    EXPECT_EQ(8192u, size_throws(handle));
    alignas(4096) unsigned char back[4096] = {};
    lseek_begin_throws(handle, 4096);
    read_throws(handle, back, 4096);
    EXPECT_EQ(0, std::memcmp(mBlock + 4096, back, 4096));

    // 512 bytes before the end, a whole block cannot be read.
    lseek_begin_throws(handle, 7680);
    expectThrowWithText<ReadError>([&] { read_throws(handle, back, 4096); },
                                   "read error (" + errNoText(ERROR_SUCCESS) + ")");

    // The pointer never lands anywhere but where it was asked to.
    lseek_begin_throws(handle, 512);
    const struct { std::size_t position; DWORD code; } seeks[] = {
        {0x80000000u, ERROR_NEGATIVE_SEEK},
        {0xFFFFFFFFu, ERROR_NEGATIVE_SEEK},
        {0x100000000u + 1024, ERROR_INVALID_PARAMETER},
    };
    for (const auto& s : seeks)
    {
        SCOPED_TRACE(s.position);
        expectThrowWithText<SeekError>([&] { lseek_begin_throws(handle, s.position); },
                                       "seek error (" + errNoText(s.code) + ")");
    }
    read_throws(handle, back, 512);
    EXPECT_EQ(0, std::memcmp(mBlock + 512, back, 512));

    expectThrowWithText<WriteError>([&] { write_throws(handle, mBlock + 1, 512); },
                                    "write error (" + errNoText(ERROR_INVALID_PARAMETER) + ")");
    close_nothrow(handle);
    expectThrowWithText<GetSizeError>(
        [&] { size_throws(handle); },
        "getting file size error (" + errNoText(ERROR_INVALID_HANDLE) + ")");
}

TEST_F(SdxNativeFileTest, SizeWithAllOnesInTheLowPartIsNoError)
{
    const int fd = ::open(mDrive.hostPath("big.sdx").c_str(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::ftruncate(fd, 0xFFFFFFFFLL));   // sparse
    ::close(fd);
    SDXHANDLE handle = keep(open_open_existing_throws("E:\\big.sdx"));
    EXPECT_EQ(0xFFFFFFFFu, size_throws(handle));
}

TEST_F(SdxNativeFileTest, AHeldFileCannotBeOpenedOrDeleted)
{
    SDXHANDLE handle = keep(open_create_truncate_throws("E:\\ex.sdx"));
    const std::string sharing = errNoText(ERROR_SHARING_VIOLATION);
    expectThrowWithText<OpenError>([&] { keep(open_open_existing_throws("E:\\ex.sdx")); },
                                   "open error (" + sharing + ")");
    expectThrowWithText<DeleteError>([&] { deleteFile_throws("E:\\ex.sdx"); },
                                     "delete error (" + sharing + ")");
    close_nothrow(handle);
    deleteFile_throws("E:\\ex.sdx");
    EXPECT_FALSE(mDrive.exists("ex.sdx"));
    expectThrowWithText<DeleteError>([&] { deleteFile_throws("E:\\ex.sdx"); },
                                     "delete error (" + errNoText(ERROR_FILE_NOT_FOUND) + ")");
}

TEST_F(SdxNativeFileTest, BothOpensHoldTheFileAloneUnbufferedAndWrittenThrough)
{
    const bool direct = descriptors::takesDirectIo(mDrive.hostRoot());
    const struct
    {
        const char* name;
        SDXHANDLE (*open)(const std::string&);
    } cases[] = {
        {"create", open_create_truncate_throws},
        {"existing", open_open_existing_throws},
    };
    makeFile("ex.sdx", 512);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SDXHANDLE handle = keep(c.open("E:\\ex.sdx"));
        const long flags = descriptors::openFlagsOf(mDrive.hostPath("ex.sdx"));
        ASSERT_NE(-1, flags);
        EXPECT_EQ(O_SYNC, flags & O_SYNC);
        EXPECT_EQ(direct ? O_DIRECT : 0, flags & O_DIRECT);
        // Share mode 0: not even a reader that shares everything gets in.
        HANDLE reader = CreateFileA("E:\\ex.sdx", GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(INVALID_HANDLE_VALUE, reader);
        EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
        if (reader != INVALID_HANDLE_VALUE)
            CloseHandle(reader);
        close_nothrow(handle);
    }
}

TEST(SdxNativeFileHandleTest, OnlyTheInvalidValueIsInvalid)
{
    EXPECT_TRUE(valid_handle(nullptr));
    EXPECT_FALSE(valid_handle(SDXINVALIDHANDLE));
}
