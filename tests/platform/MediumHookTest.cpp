#include "FileTestSupport.h"

#include <platform/MediumHook.h>

#include <cstring>
#include <memory>
#include <mutex>

using filetest::AlignedBlock;
using filetest::DriveEFixture;

namespace {

// Records what it sees and injects the faults that a test arms.
class RecordingHook : public platform::MediumHook
{
public:
    DWORD beforeOpen(const std::string& path, bool create) override
    {
        record("beforeOpen " + path + (create ? " create" : ""));
        return takeFault(mOpenFaults, mOpenFault);
    }
    void afterOpen(const std::string& path, bool created) override
    {
        record("afterOpen " + path + (created ? " created" : ""));
    }
    DWORD beforeRead(const std::string& path, std::uint64_t offset, std::size_t length) override
    {
        record("beforeRead " + path + " " + std::to_string(offset) + " " + std::to_string(length));
        return takeFault(mReadFaults, mReadFault);
    }
    DWORD beforeWrite(const std::string& path, std::uint64_t offset, std::size_t length) override
    {
        record("beforeWrite " + path + " " + std::to_string(offset) + " " +
               std::to_string(length));
        return takeFault(mWriteFaults, mWriteFault);
    }
    void afterWrite(const std::string& path, std::uint64_t offset, const std::uint8_t* data,
                    std::size_t length) override
    {
        record("afterWrite " + path + " " + std::to_string(offset) + " " +
               std::string(reinterpret_cast<const char*>(data), 3));
        if (!mAnswer.empty())   // answer as a card would: rewrite the file in place
            filetest::writeHostFile(mRoot + "/" + path, mAnswer + std::string(length - mAnswer.size(), '\0'));
    }
    void afterClose(const std::string& path) override { record("afterClose " + path); }
    DWORD beforeDelete(const std::string& path) override
    {
        record("beforeDelete " + path);
        return takeFault(mDeleteFaults, mDeleteFault);
    }
    void afterDelete(const std::string& path) override { record("afterDelete " + path); }

    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }

    std::string mRoot;
    std::string mAnswer;
    int mOpenFaults = 0, mReadFaults = 0, mWriteFaults = 0, mDeleteFaults = 0;
    DWORD mOpenFault = ERROR_NOT_READY, mReadFault = 0, mWriteFault = 0, mDeleteFault = 0;

private:
    void record(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(call);
    }
    DWORD takeFault(int& count, DWORD fault)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (count == 0)
            return ERROR_SUCCESS;
        --count;
        return fault;
    }

    std::mutex mMutex;
    std::vector<std::string> mCalls;
};

// Drive E: with a recording hook on its root.
class MediumHookTest : public DriveEFixture
{
protected:
    MediumHookTest()
    {
        mHook->mRoot = mRoot;
        platform::setMediumHook(mRoot, mHook);
        ::mkdir(host(".sdxV4").c_str(), 0777);
    }
    ~MediumHookTest() override { platform::setMediumHook(mRoot, nullptr); }

    std::shared_ptr<RecordingHook> mHook = std::make_shared<RecordingHook>();
};

} // namespace

TEST_F(MediumHookTest, SeesEveryFileOperationWithThePathBelowTheRoot)
{
    AlignedBlock block{};
    std::memcpy(block.bytes, "CMD", 3);
    HANDLE file = openExclusive("E:\\./.sdxV4/.ksmstrxV4.sdx", CREATE_ALWAYS);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(file, block.bytes, 4096, &count, nullptr));
    ASSERT_EQ(0u, SetFilePointer(file, 0, nullptr, FILE_BEGIN));
    ASSERT_TRUE(ReadFile(file, block.bytes, 512, &count, nullptr));
    ASSERT_TRUE(CloseHandle(file));
    ASSERT_TRUE(DeleteFileA("E:\\.sdxV4\\.ksmstrxV4.sdx"));

    const std::vector<std::string> expected = {
        "beforeOpen .sdxV4/.ksmstrxV4.sdx create", "afterOpen .sdxV4/.ksmstrxV4.sdx created",
        "beforeWrite .sdxV4/.ksmstrxV4.sdx 0 4096", "afterWrite .sdxV4/.ksmstrxV4.sdx 0 CMD",
        "beforeRead .sdxV4/.ksmstrxV4.sdx 0 512",   "afterClose .sdxV4/.ksmstrxV4.sdx",
        "beforeDelete .sdxV4/.ksmstrxV4.sdx",       "afterDelete .sdxV4/.ksmstrxV4.sdx",
    };
    EXPECT_EQ(expected, mHook->calls());
}

TEST_F(MediumHookTest, ReadAfterWriteSeesWhatTheHookPutIntoTheFile)
{
    mHook->mAnswer = "RSP";
    AlignedBlock block{};
    std::memcpy(block.bytes, "CMD", 3);
    HANDLE file = openExclusive("E:\\.sdxV4\\.ksmstrxV4.sdx", CREATE_ALWAYS);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(file, block.bytes, 4096, &count, nullptr));
    ASSERT_EQ(0u, SetFilePointer(file, 0, nullptr, FILE_BEGIN));
    ASSERT_TRUE(ReadFile(file, block.bytes, 4096, &count, nullptr));
    EXPECT_EQ(4096u, count);
    EXPECT_EQ(0, std::memcmp(block.bytes, "RSP", 3));
    CloseHandle(file);
}

TEST_F(MediumHookTest, InjectedFaultsFailTheCallAndLeaveTheFileAlone)
{
    filetest::writeHostFile(host("data"), std::string(4096, 'x'));
    mHook->mOpenFaults = 2;
    mHook->mOpenFault = ERROR_NOT_READY;
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(INVALID_HANDLE_VALUE, openExclusive("E:\\data", CREATE_ALWAYS));
        EXPECT_EQ(ERROR_NOT_READY, GetLastError());
    }
    EXPECT_EQ(std::string(4096, 'x'), filetest::readHostFile(host("data")));

    HANDLE file = openExclusive("E:\\data", OPEN_EXISTING);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    AlignedBlock block{};
    DWORD count = 7;
    mHook->mReadFaults = 1;
    mHook->mReadFault = ERROR_ACCESS_DENIED;
    EXPECT_FALSE(ReadFile(file, block.bytes, 512, &count, nullptr));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_EQ(0u, count);

    mHook->mWriteFaults = 1;
    mHook->mWriteFault = ERROR_DEVICE_NOT_CONNECTED;   // the medium was pulled
    EXPECT_FALSE(WriteFile(file, block.bytes, 512, &count, nullptr));
    EXPECT_EQ(ERROR_DEVICE_NOT_CONNECTED, GetLastError());
    EXPECT_EQ(std::string(4096, 'x'), filetest::readHostFile(host("data")));
    CloseHandle(file);

    mHook->mDeleteFaults = 1;
    mHook->mDeleteFault = ERROR_ACCESS_DENIED;
    EXPECT_FALSE(DeleteFileA("E:\\data"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_TRUE(filetest::hostExists(host("data")));
}

TEST_F(MediumHookTest, CoversHostPathsBelowItsRootAndNothingElse)
{
    HANDLE file = openExclusive(host("./direct"), CREATE_NEW, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    CloseHandle(file);
    EXPECT_EQ("beforeOpen direct create", mHook->calls().front());

    platform::setMediumHook(mRoot, nullptr);
    file = openExclusive(host("other"), CREATE_NEW, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    CloseHandle(file);
    EXPECT_EQ(3u, mHook->calls().size());
}
