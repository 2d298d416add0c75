// Foundation objects built by a static initialiser of this unit, which runs
// before those of the foundation library: the library is linked after the
// test's own objects. Whatever these objects take from the library's
// constants must hold its value already then, as it must for a driver whose
// own static objects log. An executable of its own, so that these early
// objects stay out of the processes of the other tests.

#include <Foundation/LogManager.h>
#include <Foundation/StandbyDetectorImpl.h>

#include <kestrova/Logger.h>

#include <platform/testing/ManualClock.h>

#include <Poco/Timespan.h>

#include <gtest/gtest.h>

#include <string>

using namespace kestrova;

namespace {

struct EarlyObjects
{
    EarlyObjects()
    {
        // The first logger of the process builds the logging set-up, which
        // takes its file output settings from the defaults.
        const Logger logger("kestrova.Early");
        logger.log(KS_HERE, "built early", PRIO_INFORMATION);
        managerFileSettings = Logger::Impl::Manager::instance()->fileChannelConfig().sharedSession()->value();

        // A standby detector's data, asked whether a tick is late.
        platform::testing::ManualClock clock(platform::testing::ManualClock::WALL_CLOCK);
        StandbyDetector::Impl::DetectionData data{Poco::Timespan(StandbyDetector::PERIOD_MICROSECONDS)};
        clock.advanceMilliseconds(2100);
        lateAfter2100Ms = data.isLate();
        clock.advanceMilliseconds(150);
        lateAfter2250Ms = data.isLate();
    }

    Logger::FileChannelConfig fileSettings;
    Logger::FileChannelConfig managerFileSettings;
    bool lateAfter2100Ms = true;
    bool lateAfter2250Ms = false;
} gEarly;

} // namespace

TEST(EarlyStaticsTest, FileOutputDefaultsAreInPlace)
{
    const struct { const char* name; const Logger::FileChannelConfig& config; } cases[] = {
        {"built directly", gEarly.fileSettings},
        {"held by the logging set-up", gEarly.managerFileSettings},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("utc", c.config.getTimes());
        EXPECT_EQ("kestrovacpplibs.log", c.config.getPath());
        EXPECT_EQ("daily", c.config.getRotation());
        EXPECT_EQ("timestamp", c.config.getArchive());
        EXPECT_EQ("14", c.config.getPurgeCount());
    }
}

TEST(EarlyStaticsTest, StandbyLateMarginIsInPlace)
{
    // A tick 2.1 s after the last one is in time; 2.25 s is a sleep.
    EXPECT_FALSE(gEarly.lateAfter2100Ms);
    EXPECT_TRUE(gEarly.lateAfter2250Ms);
}
