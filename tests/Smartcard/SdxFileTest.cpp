#include <Smartcard/SdxFile.h>

#include "SdxFileTestSupport.h"
#include "support/ExpectThrow.h"
#include "support/LogCapture.h"

#include <cardsim/TemporaryDrive.h>

#include <kestrova/Exception.h>
#include <kestrova/Logger.h>

#include <platform/MediumHook.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

using kestrova::IOException;
using kestrova::InvalidHandleException;
using kestrova::InvalidStateException;
using kestrova::Smartcard::SdxFile;
namespace native = kestrova::Smartcard::SdxNativeFile;

namespace {

const char* const V4_FILE = "./.sdxV4/.ksmstrxV4.sdx";

// A card in drive E: and the V4 exchange file on it.
class SdxFileTest : public ::testing::Test
{
protected:
    std::string hostContent(const std::string& relative)
    {
        std::ifstream in(mDrive.hostPath(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void makeHostFile(const std::string& relative, const std::string& content)
    {
        ::mkdir(mDrive.hostPath(".sdxV4").c_str(), 0777);
        std::ofstream(mDrive.hostPath(relative), std::ios::binary) << content;
    }

    LogCapture mCapture{kestrova::PRIO_DEBUG};
    cardsim::TemporaryDrive mDrive{'E'};
    Poco::SharedPtr<SdxFile> mFile = SdxFile::Create(mDrive.basePath(), V4_FILE);
    alignas(4096) unsigned char mBlock[4096] = {};
};

} // namespace

TEST_F(SdxFileTest, LivesOnTheCardOnlyWhileOpen)
{
    EXPECT_TRUE(mFile->isClosed());
    EXPECT_FALSE(mDrive.exists(".sdxV4"));
    mFile->open();
    EXPECT_FALSE(mFile->isClosed());
    EXPECT_FALSE(mFile->isRaw());
    EXPECT_TRUE(mCapture.contains("try to create sdx file (E:\\./.sdxV4/.ksmstrxV4.sdx)"));
    EXPECT_EQ(0u, mFile->size());

    std::memset(mBlock, 0x4B, sizeof mBlock);
    mFile->seek(0);
    mFile->write(mBlock, 4096);
    EXPECT_EQ(std::string(4096, '\x4B'), hostContent(".sdxV4/.ksmstrxV4.sdx"));
    std::memset(mBlock, 0, sizeof mBlock);
    mFile->seek(0);
    mFile->read(mBlock, 4096);
    EXPECT_EQ(0x4B, mBlock[4095]);

    makeHostFile(".sdxV4/other", "left by someone");
    mFile->close();
    EXPECT_TRUE(mFile->isClosed());
    EXPECT_FALSE(mDrive.exists(".sdxV4"));
    mFile->close();   // nothing left to do
}

TEST_F(SdxFileTest, OpenKeepsAnExistingFileAndRefusesASecondOpen)
{
    makeHostFile(".sdxV4/.ksmstrxV4.sdx", std::string(8192, 'k'));
    mFile->open();
    EXPECT_EQ(8192u, mFile->size());
    expectThrowWithText<InvalidStateException>([&] { mFile->open(); }, "already open");
    mFile->seek(4096);
    mFile->read(mBlock, 4096);   // the first handle still works
    EXPECT_EQ('k', mBlock[0]);

    // A second exchange file on the same card cannot get at it.
    auto second = SdxFile::Create(mDrive.basePath(), V4_FILE);
    expectThrowWithText<InvalidHandleException>([&] { second->open(); },
                                                "SdxFile could not be openend");
}

TEST_F(SdxFileTest, RefusesACardRootThatIsNotThere)
{
    const struct { const char* name; std::string root; } cases[] = {
        {"drive not in the table", "F:\\"},
        {"root directory gone", mDrive.basePath()},
    };
    ::rmdir(mDrive.hostRoot().c_str());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto file = SdxFile::Create(c.root, V4_FILE);
        expectThrowWithText<InvalidHandleException>(
            [&] { file->open(); }, "SdxFile could not be openend ('Path not found')");
        EXPECT_TRUE(file->isClosed());
    }
    EXPECT_FALSE(mDrive.exists(""));
    ::mkdir(mDrive.hostRoot().c_str(), 0777);

    mDrive.setMediumPresent(false);
    expectThrowWithText<InvalidHandleException>(
        [&] { mFile->open(); }, "SdxFile could not be openend ('Path not found')");
    mDrive.setMediumPresent(true);
    EXPECT_FALSE(mDrive.exists(".sdxV4"));
}

TEST_F(SdxFileTest, APulledCardDropsTheHandleAndTheReopenFailsUntilItIsBack)
{
    mFile->open();
    mDrive.setMediumPresent(false);
    EXPECT_TRUE(mFile->isClosed());
    expectThrowWithText<InvalidHandleException>(
        [&] { mFile->read(mBlock, 512); }, "SdxFile could not be openend ('Path not found')");

    // Back again, the vanished file is opened afresh by the next transfer.
    mDrive.setMediumPresent(true);
    ::unlink(mDrive.hostPath(".sdxV4/.ksmstrxV4.sdx").c_str());
    mFile->write(mBlock, 512);
    EXPECT_FALSE(mFile->isClosed());
    EXPECT_EQ(512u, mFile->size());
}

TEST_F(SdxFileTest, AFailedOpenTakesAwayTheDirectoriesItMade)
{
    // A medium that refuses every file, as a write-protected card does.
    struct RefusingMedium : platform::MediumHook
    {
        DWORD beforeOpen(const std::string&, bool) override { return ERROR_ACCESS_DENIED; }
    };
    platform::setMediumHook(mDrive.hostRoot(), std::make_shared<RefusingMedium>());
    auto nested = SdxFile::Create(mDrive.basePath(), "./.sdxV4/inner/.ksmstrxV4.sdx");
    EXPECT_THROW(nested->open(), InvalidHandleException);
    EXPECT_THROW(mFile->open(), InvalidHandleException);
    EXPECT_FALSE(mDrive.exists(".sdxV4"));

    // A directory that was there before the open stays.
    ::mkdir(mDrive.hostPath(".sdxV4").c_str(), 0777);
    EXPECT_THROW(mFile->open(), InvalidHandleException);
    EXPECT_TRUE(mDrive.exists(".sdxV4"));
    platform::setMediumHook(mDrive.hostRoot(), nullptr);
}

TEST_F(SdxFileTest, CloseLeavesAFileThatAnotherHandleHolds)
{
    mFile->open();
    mFile->close();
    makeHostFile(".sdxV4/.ksmstrxV4.sdx", std::string(512, 'h'));
    const auto held = native::open_open_existing_throws("E:\\.sdxV4\\.ksmstrxV4.sdx");
    mCapture.clear();
    mFile->close();
    EXPECT_TRUE(mFile->isClosed());
    EXPECT_TRUE(mCapture.contains("cannot delete file on close"));
    EXPECT_TRUE(mCapture.contains("cannot delete subdirectory '.sdxV4' on close ("));
    EXPECT_EQ(std::string(512, 'h'), hostContent(".sdxV4/.ksmstrxV4.sdx"));
    native::close_nothrow(held);

    // A fresh object removes what an earlier run left behind.
    SdxFile::Create(mDrive.basePath(), V4_FILE)->close();
    EXPECT_FALSE(mDrive.exists(".sdxV4"));
}

TEST_F(SdxFileTest, ABareFileNameMakesAndRemovesNoDirectory)
{
    ::mkdir(mDrive.hostPath("keep").c_str(), 0777);
    auto file = SdxFile::Create(mDrive.basePath(), "exchange.sdx");
    file->open();
    EXPECT_TRUE(mDrive.exists("exchange.sdx"));
    file->close();
    EXPECT_FALSE(mDrive.exists("exchange.sdx"));
    EXPECT_TRUE(mDrive.exists("keep"));
}

TEST_F(SdxFileTest, NativeFailuresBecomeIOExceptionsWithTheNativeText)
{
    mFile->open();
    try
    {
        mFile->seek(0x80000000u);
        ADD_FAILURE() << "seek past 2 GiB went through";
    }
    catch (const IOException& e)
    {
        EXPECT_EQ(0, std::string(e.what()).rfind("seek error (", 0)) << e.what();
    }
    try
    {
        mFile->read(mBlock, 4096);   // the file is empty
        ADD_FAILURE() << "read past the end went through";
    }
    catch (const IOException& e)
    {
        EXPECT_EQ(0, std::string(e.what()).rfind("read error (", 0)) << e.what();
    }
    EXPECT_TRUE(mCapture.contains("IOException: seek error ("));
}
