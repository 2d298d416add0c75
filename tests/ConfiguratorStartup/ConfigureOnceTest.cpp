// The driver's configuration at start-up, once per process: the first calls
// of configure() in a process, from many threads at once. An executable of
// its own, so that no earlier test has configured the process.

#include "ksPCSC/LoggingSettingsFixture.h"

#include <kestrova/Logger.h>

#include <Poco/Event.h>
#include <Poco/File.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace kestrova;
using kestrova::windows::pcsc::Configurator;
using namespace logging_settings_testing;

class ConfiguratorTest : public LoggingSettingsTest
{
protected:
    Configurator& mConfigurator = *Configurator::instance();
};

TEST_F(ConfiguratorTest, ConfiguresOnceAlsoUnderConcurrentCallsAndNotAgainLater)
{
    ASSERT_FALSE(mConfigurator.isConfigured()) << "the process was configured before the test";
    setLogging("DEBUG", "", logPath("d.log"));
    mRegistry.setString(KEY, "ForcedAtr", VALID_ATR);

    constexpr int THREADS = 8;
    Poco::Event go(Poco::Event::EVENT_MANUALRESET);
    std::atomic<int> configuredOnReturn{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&] {
            go.wait();
            Configurator::instance()->configure();
            // No caller goes on before configuration is done.
            if (Configurator::instance()->isConfigured()
                && Logger::getLevel() == PRIO_DEBUG
                && !Configurator::instance()->getForcedAtr().empty())
                ++configuredOnReturn;
        });
    go.set();
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(THREADS, configuredOnReturn.load());
    EXPECT_EQ(1u, logged("logging configured"));
    EXPECT_EQ(1u, logged("forcing atr to configured value '" + VALID_ATR + "'"));

    setLogging("TRACE", "", logPath("later.log"));
    mConfigurator.configure();
    EXPECT_EQ(PRIO_DEBUG, Logger::getLevel()) << "the registry is not read again";
    EXPECT_FALSE(Poco::File(logPath("later.log")).exists());
}
