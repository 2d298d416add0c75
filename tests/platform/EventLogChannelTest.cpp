#include <platform/EventLogChannel.h>
#include <platform/testing/EventLogRecorder.h>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

TEST(EventLogChannelTest, PropertiesAndEntries)
{
    platform::testing::EventLogRecorder recorder;
    Poco::AutoPtr<platform::EventLogChannel> channel(new platform::EventLogChannel("first"));
    EXPECT_EQ("first", channel->getProperty("name"));
    EXPECT_EQ("Application", channel->getProperty("logfile"));
    EXPECT_EQ("", channel->getProperty("host"));

    channel->log(Poco::Message("ignored", "one", Poco::Message::PRIO_ERROR));
    channel->setProperty("name", "second");
    channel->setProperty("logfile", "System");
    channel->setProperty("loghost", "server");
    EXPECT_EQ("server", channel->getProperty("host"));
    channel->close();
    channel->log(Poco::Message("ignored", "two", Poco::Message::PRIO_DEBUG));

    const auto entries = recorder.entries();
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("first", entries[0].source);
    EXPECT_EQ("Application", entries[0].logFile);
    EXPECT_EQ("", entries[0].host);
    EXPECT_EQ(Poco::Message::PRIO_ERROR, entries[0].priority);
    EXPECT_EQ("one", entries[0].text);
    EXPECT_EQ("second", entries[1].source);
    EXPECT_EQ("System", entries[1].logFile);
    EXPECT_EQ("server", entries[1].host);
    EXPECT_EQ("two", entries[1].text);

    EXPECT_THROW(channel->setProperty("path", "x"), Poco::PropertyNotSupportedException);
    EXPECT_THROW(channel->getProperty("path"), Poco::PropertyNotSupportedException);
}
