// The card detection task's message reaches the tray program: the driver's
// sender and orvalstat's pipe listener, each as its program runs it, over
// the real pipe.

#include "Tray/TrayProgramFixture.h"

#include <CardDetectionTask.h>
#include <InternalReader.h>

#include <Poco/AutoPtr.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

using kestrova::windows::pcsc::CardDetectionTask;
using kestrova::windows::pcsc::DriveMask;
using kestrova::windows::pcsc::InternalReader;

namespace {

const std::u16string NO_CARD = u"kestrova PC/SC QZ Status - No card present";
const std::u16string INSERTED_E = u"kestrova PC/SC QZ Status - Card [E] inserted";

class DriverToTrayTest : public TrayProgramTest
{
protected:
    ~DriverToTrayTest() override
    {
        // The task's internal reader, process-wide, runs a standby detector
        // whose ticks sleep on this test's sleeper: it ends before the
        // sleeper goes.
        InternalReader::instance()->stopStandbyDetector();
    }

    bool showing(const std::u16string& tip) const
    {
        const auto icon = mRecorder.currentIcon();
        return icon && icon->icon.tip == tip;
    }

    /// Sends the state as every detection pass does until the tray shows
    /// the tip (at most 10 s): the listener serves one connection at a time,
    /// and a message that finds it between two is dropped.
    bool sendUntilShown(CardDetectionTask& task, DriveMask mask, std::uint16_t active,
                        const std::u16string& tip)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline)
        {
            task.notifyTray(mask, active);
            if (showing(tip))
                return true;
            std::this_thread::yield();
        }
        return false;
    }
};

} // namespace

TEST_F(DriverToTrayTest, TheTrayShowsTheCardStateThatTheDetectionSends)
{
    start();
    ASSERT_TRUE(waitForTip(NO_CARD));
    Poco::AutoPtr<CardDetectionTask> task(new CardDetectionTask);
    EXPECT_TRUE(sendUntilShown(*task, 0x10, 4, INSERTED_E));
    EXPECT_EQ(134u, mRecorder.currentIcon()->iconResource);
    EXPECT_TRUE(sendUntilShown(*task, 0, 0xFFFF, NO_CARD));
}
