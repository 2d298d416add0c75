// The process's first loggers, made on many threads at once, build the one
// logging set-up between them. An executable of its own: in any other test
// process an earlier test has built the set-up already.

#include <kestrova/Logger.h>

#include "support/LogCapture.h"

#include <Poco/Event.h>
#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace kestrova;

TEST(LoggerLifetimeTest, FirstLoggersOnManyThreadsBuildOneManager)
{
    std::vector<std::string> names;
    Poco::Logger::names(names);
    ASSERT_EQ(std::vector<std::string>{}, names) << "a logger was made before the test";

    Poco::Event start(Poco::Event::EVENT_MANUALRESET);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&start, i] {
            start.wait();
            Logger logger("kestrova.Thread" + std::to_string(i));
            logger.log(KS_HERE, "up", PRIO_INFORMATION);
        });
    start.set();
    for (auto& thread : threads)
        thread.join();
    LogCapture capture;
    Logger("kestrova.Thread3").log(KS_HERE, "still here", PRIO_INFORMATION);
    EXPECT_EQ(std::vector<std::string>{"still here"}, capture.texts());
}
