#include "ProbeRetrySchedule.h"

#include "DriverLog.h"

#include <algorithm>

namespace kestrova::windows::pcsc {

namespace {

/// 1, 2, 4, 8, 16, then 20 passes.
std::uint64_t passesAfter(unsigned failures)
{
    const unsigned doublings = std::min(failures - 1, 5u);
    return std::min<std::uint64_t>(std::uint64_t{1} << doublings,
                                   ProbeRetrySchedule::MAX_PASSES_BETWEEN_PROBES);
}

} // namespace

ProbeRetrySchedule::ProbeRetrySchedule() : mLogger(DRIVER_LOGGER_NAME) {}

void ProbeRetrySchedule::startPass()
{
    ++mPass;
}

bool ProbeRetrySchedule::isDue(std::uint32_t driveIndex) const
{
    return driveIndex >= mDrives.size() || mDrives[driveIndex].failures == 0
           || mDrives[driveIndex].nextProbePass <= mPass;
}

void ProbeRetrySchedule::probeFailed(std::uint32_t driveIndex, const char* generation,
                                     const std::string& cause)
{
    if (driveIndex >= mDrives.size() || !mDrives[driveIndex].failureInThisPass.empty())
        return;
    mDrives[driveIndex].failureInThisPass = std::string("probing ") + generation + " ks-Card in device "
                                            + driveLetter(driveIndex) + " failed ('" + cause
                                            + "') -> probing again later";
}

void ProbeRetrySchedule::endPass(DriveMask classifiedDrives)
{
    for (std::uint32_t n = 0; n < mDrives.size(); ++n)
    {
        Drive& drive = mDrives[n];
        if (classifiedDrives & (DriveMask{1} << n))
        {
            // At the level of the failure's line, so that whoever reads that
            // one also learns that the drive is served now.
            if (drive.failures != 0)
                mLogger.log(KS_HERE,
                            "probing ks-Card in device " + driveLetter(n) + " succeeded after "
                                + std::to_string(drive.failures)
                                + (drive.failures == 1 ? " failure" : " failures"),
                            PRIO_WARNING);
            drive = Drive();
            continue;
        }
        if (drive.failureInThisPass.empty())
            continue;
        ++drive.failures;
        drive.nextProbePass = mPass + passesAfter(drive.failures);
        if (drive.failures == 1)
            mLogger.log(KS_HERE, drive.failureInThisPass, PRIO_WARNING);
        drive.failureInThisPass.clear();
    }
}

void ProbeRetrySchedule::forget(DriveMask drives)
{
    for (std::uint32_t n = 0; n < mDrives.size(); ++n)
        if (drives & (DriveMask{1} << n))
            mDrives[n] = Drive();
}

} // namespace kestrova::windows::pcsc
