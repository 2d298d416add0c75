#pragma once

#include "ProbeRetrySchedule.h"

#include <Smartcard/MicroSDSmartcardReader.h>

#include <kestrova/Logger.h>

#include <Poco/Task.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace kestrova::windows::pcsc {

class InternalReader;

/// Finds the card among the removable drives by polling: a pass every
/// 250 ms lists the removable drives, checks which hold a medium, probes the
/// media it does not know yet with the V1, V2 and V4 reader configurations
/// (a drive whose probe fails is probed again on later passes, as
/// ProbeRetrySchedule says), keeps the active card (ActiveCardState),
/// completes the parked IS_PRESENT or IS_ABSENT request when the active card
/// comes or goes, drops the internal reader's connection to a card that
/// left, and sends the card state to the tray program. Runs on one pool
/// thread; a failed pass is logged and the loop starts over. The record
/// changes and the parked requests are taken under
/// PendingRequestHolder::lock().
class CardDetectionTask : public Poco::Task
{
public:
    static constexpr const char* TASK_NAME = "CardDetectionTask";
    /// checkMediaPresent's answers.
    static constexpr int MEDIA_PRESENT = 165;
    static constexpr int MEDIA_NOT_PRESENT = 90;
    /// The pause between two passes and the pause before the loop (re)starts.
    static constexpr unsigned POLL_PERIOD_MS = 250;
    static constexpr unsigned RESTART_PAUSE_MS = 500;

    /// May be the first user of the internal reader, which it then creates.
    CardDetectionTask();
    ~CardDetectionTask() override;

    /// Callable from any thread, before or after the task has started; the
    /// loop ends at its next test, within one pass and one pause.
    void cancel() override;
    bool cancelRequested() const;

    /// The detection loop; returns once the task is cancelled. Nothing
    /// leaves it but a failing log output of its own trace scope.
    void runTask() override;

    /// Handles the drives that stopped being removable drives: a card drive
    /// among them leaves the card masks (the active one with the card-removal
    /// steps), and the tray program hears of it at once.
    void onRemovableDrivesChanged(DriveMask oldRemovable, DriveMask newRemovable, DriveMask& v1Cards,
                                  DriveMask& v2Cards, DriveMask& v4Cards,
                                  std::uint16_t& activeDriveIndex);
    /// Handles cards that left (the active one with the card-removal steps)
    /// and cards that came (the lowest becomes active when none is).
    void onCardDrivesChanged(DriveMask oldV1Cards, DriveMask oldV2Cards, DriveMask oldV4Cards,
                             DriveMask newV1Cards, DriveMask newV2Cards, DriveMask newV4Cards,
                             std::uint16_t& activeDriveIndex);
    /// The configuration of the generation whose mask holds the drive; empty
    /// when none does. InvalidParameterException or InvalidDeviceException
    /// from InternalReader::buildDeviceName.
    std::shared_ptr<Smartcard::MicroSDSmartcardReader::MicroSDReaderConfig> createReaderConfig(
        std::uint16_t driveIndex, DriveMask v1Cards, DriveMask v2Cards, DriveMask v4Cards);
    /// Sends one card-state message on the tray program's pipe. Never
    /// throws and logs nothing: when no tray program waits, the message is
    /// lost, and the next pass sends the state again. Waits at most about a
    /// second for a tray program that does not read.
    void notifyTray(DriveMask cardDriveMask, std::uint16_t activeDriveIndex);

    /// The drives whose type is DRIVE_REMOVABLE.
    static DriveMask scanRemovableDrives();
    /// MEDIA_PRESENT when the drive's volume reports a medium, else
    /// MEDIA_NOT_PRESENT (also for a volume that cannot be opened). Never
    /// throws.
    static int checkMediaPresent(std::uint32_t driveIndex);

private:
    /// What the loop keeps from pass to pass.
    struct Masks
    {
        DriveMask removable = 0;
        DriveMask v1Cards = 0;
        DriveMask v1NonCards = 0;
        DriveMask v2Cards = 0;
        DriveMask v2NonCards = 0;
        DriveMask v4Cards = 0;
        DriveMask v4NonCards = 0;
        DriveMask cards = 0;   // v1Cards | v2Cards | v4Cards, as the tray hears it
        std::uint16_t activeDriveIndex = 0xFFFF;
        ProbeRetrySchedule retries;
    };

    /// The state a (re)started loop begins with: nothing known, except the
    /// active card that the record still holds.
    static Masks seededMasks();
    void runPass(Masks& masks);
    void activate(std::uint16_t driveIndex, DriveMask v1Cards, DriveMask v2Cards,
                  DriveMask v4Cards, std::uint16_t& activeDriveIndex);
    void removeActiveCard(std::uint16_t driveIndex, std::uint16_t& activeDriveIndex);
    /// Logs the card's leaving; the active card also leaves the record.
    void onCardRemoved(std::uint16_t driveIndex, std::uint16_t& activeDriveIndex);

    Logger mLogger;
    InternalReader* mInternalReader;
    std::atomic<bool> mCancelRequested{false};
};

/// One generation's classification of the candidate drives that hold a
/// medium: a drive known as a card or a non-card stays so, every other one
/// that the schedule lets through is probed (a reader is built and its slot
/// status read). A probe that fails leaves the drive in neither result and
/// goes to the schedule; a drive without a medium leaves the schedule.
/// Drives A: and B: are never probed. The results hold no drive without a
/// medium and no drive outside the candidates.
void scanDrivesV1(DriveMask candidates, DriveMask oldCards, DriveMask oldNonCards,
                  DriveMask& newCards, DriveMask& newNonCards, ProbeRetrySchedule& retries);
void scanDrivesV2(DriveMask candidates, DriveMask oldCards, DriveMask oldNonCards,
                  DriveMask& newCards, DriveMask& newNonCards, ProbeRetrySchedule& retries);
void scanDrivesV4(DriveMask candidates, DriveMask oldCards, DriveMask oldNonCards,
                  DriveMask& newCards, DriveMask& newNonCards, ProbeRetrySchedule& retries);

} // namespace kestrova::windows::pcsc
