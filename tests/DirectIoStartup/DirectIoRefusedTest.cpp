// A file system that refuses direct I/O: files are written through instead,
// and one warning per process says so. An executable of its own, so that the
// warning is this test's to see.

#include "platform/FileTestSupport.h"

#include <platform/Win32File.h>
#include <platform/testing/DirectIo.h>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using filetest::AlignedBlock;

namespace {

class Win32FileTest : public filetest::HeldFileFixture
{
};

// Keeps the messages of one POCO logger while it lives.
class MessageRecorder : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mMessages.emplace_back(message.getPriority(), message.getText());
    }
    std::vector<std::pair<int, std::string>> messages()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMessages;
    }

private:
    std::mutex mMutex;
    std::vector<std::pair<int, std::string>> mMessages;
};

} // namespace

// The first refusal of the process warns; the second one does not.
TEST_F(Win32FileTest, WithoutDirectIoFilesAreWrittenThroughAndOneWarningSaysSo)
{
    Poco::Logger& logger = Poco::Logger::get("kestrova.platform.Win32File");
    Poco::AutoPtr<MessageRecorder> recorder(new MessageRecorder);
    Poco::AutoPtr<Poco::Channel> previous(logger.getChannel(), true);
    logger.setChannel(recorder);
    platform::testing::setDirectIoRefused(true);

    AlignedBlock block{};
    std::memset(block.bytes, 'w', 512);
    for (int i = 0; i < 2; ++i)
    {
        HANDLE file = openExclusive("E:\\held", OPEN_EXISTING);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        DWORD count = 0;
        EXPECT_TRUE(WriteFile(file, block.bytes, 512, &count, nullptr));
        EXPECT_FALSE(WriteFile(file, block.bytes + 1, 512, &count, nullptr));   // still aligned
        CloseHandle(file);
    }
    EXPECT_EQ(std::string(512, 'w') + std::string(3584, 'x'),
              filetest::readHostFile(host("held")));

    platform::testing::setDirectIoRefused(false);
    logger.setChannel(previous);
    const auto messages = recorder->messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(Poco::Message::PRIO_WARNING, messages[0].first);
    EXPECT_NE(std::string::npos, messages[0].second.find("refuses direct I/O"));
}
