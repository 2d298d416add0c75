#pragma once

#include <kestrova/Logger.h>

#include <array>
#include <cstdint>
#include <string>

namespace kestrova::windows::pcsc {

/// Bit n stands for drive n ('A' is 0, 'Z' is 25).
using DriveMask = std::uint32_t;

/// When the card detection task probes a drive again whose probe failed:
/// the probe could not reach a card, because the volume could not be read
/// or the exchange file could not be made on it (still mounting, busy,
/// read-only or full for a moment, access denied, the file held by another
/// program, a plain file in the place of the exchange folder). A failure
/// counts only at the end of the pass, and only for a drive that no
/// generation classified in it: a card answers in its own generation's
/// exchange file alone, so another generation that found it there needs no
/// second look. Such a drive stays unclassified and waits a number of
/// passes, counted from its last failure: 1 after the first failure, then
/// 2, 4, 8 and 16, then 20 at most (250 ms doubling to 5 s at the task's
/// polling period). The first failure on a medium is logged at Warning, and
/// so is the end of the failures once the drive is classified; the failures
/// in between are not. The schedule of a drive ends with its classification
/// or when its medium goes. Kept by the task's loop, on the task's thread
/// only.
class ProbeRetrySchedule
{
public:
    static constexpr unsigned MAX_PASSES_BETWEEN_PROBES = 20;

    ProbeRetrySchedule();

    /// Counts a pass; call at the start of each pass.
    void startPass();
    /// Whether the drive may be probed in this pass: it had no failure
    /// before the pass, or its waiting time is over. A failure in this pass
    /// does not change the answer until the pass ends.
    bool isDue(std::uint32_t driveIndex) const;
    /// Records a failed probe of a generation ("V1", "V2", "V4") in this
    /// pass; the first one of the pass is the one that is logged.
    void probeFailed(std::uint32_t driveIndex, const char* generation, const std::string& cause);
    /// Ends the pass: the schedules of the drives classified now end, the
    /// failures of this pass count for the others.
    void endPass(DriveMask classifiedDrives);
    /// Ends the schedules of the drives whose medium went, silently.
    void forget(DriveMask drives);

private:
    struct Drive
    {
        unsigned failures = 0;          // passes that failed; 0: no schedule
        std::uint64_t nextProbePass = 0;
        std::string failureInThisPass;  // the first failure's line text; empty: none
    };

    Logger mLogger;
    std::uint64_t mPass = 0;
    std::array<Drive, 26> mDrives;
};

} // namespace kestrova::windows::pcsc
