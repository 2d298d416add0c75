#include "CardDetectionTask.h"

#include "ActiveCardState.h"
#include "CardStateMessage.h"
#include "CardStatePipeName.h"
#include "DriverLog.h"
#include "InternalReader.h"
#include "PendingRequestHolder.h"

#include <Smartcard/ReaderFactory.h>
#include <Smartcard/SmartcardReader.h>

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>

#include <platform/Drives.h>
#include <platform/Win32File.h>
#include <platform/Win32Time.h>

#include <exception>
#include <string>

namespace kestrova::windows::pcsc {

using Smartcard::ReaderFactory;
using ReaderConfig = Smartcard::MicroSDSmartcardReader::MicroSDReaderConfig;
using V1ReaderConfig = Smartcard::MicroSDSmartcardReader::MicroSDV1ReaderConfig;
using V2ReaderConfig = Smartcard::MicroSDSmartcardReader::MicroSDV2ReaderConfig;
using V4ReaderConfig = Smartcard::MicroSDSmartcardReader::MicroSDV4ReaderConfig;

namespace {

constexpr std::uint16_t NO_DRIVE = ActiveCardState::NO_DRIVE;
constexpr std::uint32_t DRIVE_COUNT = 26;
/// A: and B: are never card drives (InternalReader::buildDeviceName refuses
/// them), and a medium there must not stop the other drives being served.
constexpr std::uint32_t FIRST_CARD_DRIVE = 2;

/// The logger of the free functions. It goes with the library's other static
/// objects, after the driver's de-initialisation has ended the task; a
/// logger made never to go would be lost memory at every unload of the
/// library.
const Logger& freeLogger()
{
    static const Logger logger(DRIVER_LOGGER_NAME);
    return logger;
}

DriveMask bitOf(std::uint32_t driveIndex)
{
    return DriveMask{1} << driveIndex;
}

/// The drives of a mask, from the lowest.
template <typename Action>
void forEachDrive(DriveMask mask, Action action)
{
    for (std::uint32_t n = 0; n < DRIVE_COUNT; ++n)
        if (mask & bitOf(n))
            action(static_cast<std::uint16_t>(n));
}

template <class Config>
const char* generationName();
template <>
const char* generationName<V1ReaderConfig>() { return "V1"; }
template <>
const char* generationName<V2ReaderConfig>() { return "V2"; }
template <>
const char* generationName<V4ReaderConfig>() { return "V4"; }

/// Whether a card of the configuration's generation answers in the drive.
/// Building the reader resets the card, reading the slot status identifies
/// it; both create and remove the generation's exchange file on the medium.
/// A slot status that reports no card answers "no": the exchange file was
/// there and nothing of this generation answered in it. Anything that throws
/// answers nothing: no readable volume yet, or an exchange file that could
/// not be created, opened or prepared (a volume read-only or full for the
/// moment, access denied, the file held by another program), where the card
/// was never asked.
template <class Config>
bool probe(std::uint32_t driveIndex)
{
    const Config config(InternalReader::buildDeviceName(driveIndex, false));
    return ReaderFactory::createReader(config)->probeSlotStatus().getCardState()
           == Smartcard::CARD_STATE_PRESENT;
}

template <class Config>
void scanDrives(DriveMask candidates, DriveMask oldCards, DriveMask oldNonCards,
                DriveMask& newCards, DriveMask& newNonCards, ProbeRetrySchedule& retries)
{
    newCards = 0;
    newNonCards = 0;
    for (std::uint32_t n = FIRST_CARD_DRIVE; n < DRIVE_COUNT && (candidates >> n) != 0; ++n)
    {
        const DriveMask bit = bitOf(n);
        if ((candidates & bit) == 0)
            continue;
        if (CardDetectionTask::checkMediaPresent(n) != CardDetectionTask::MEDIA_PRESENT)
        {
            retries.forget(bit);
            continue;
        }
        if (oldCards & bit)
            newCards |= bit;
        else if (oldNonCards & bit)
            newNonCards |= bit;
        else if (retries.isDue(n))
        {
            // A failure leaves the drive unclassified rather than a non-card:
            // a card that could not be reached at this moment would stay
            // hidden until its medium was changed.
            try
            {
                if (probe<Config>(n))
                    newCards |= bit;
                else
                    newNonCards |= bit;
            }
            catch (const std::exception& e)
            {
                retries.probeFailed(n, generationName<Config>(), e.what());
            }
        }
    }
}

} // namespace

void scanDrivesV1(DriveMask candidates, DriveMask oldCards, DriveMask oldNonCards,
                  DriveMask& newCards, DriveMask& newNonCards, ProbeRetrySchedule& retries)
{
    FunctionTracer tracer(freeLogger(), KS_HERE, "kestrova::windows::pcsc::scanDrivesV1");
    scanDrives<V1ReaderConfig>(candidates, oldCards, oldNonCards, newCards, newNonCards, retries);
}

void scanDrivesV2(DriveMask candidates, DriveMask oldCards, DriveMask oldNonCards,
                  DriveMask& newCards, DriveMask& newNonCards, ProbeRetrySchedule& retries)
{
    FunctionTracer tracer(freeLogger(), KS_HERE, "kestrova::windows::pcsc::scanDrivesV2");
    scanDrives<V2ReaderConfig>(candidates, oldCards, oldNonCards, newCards, newNonCards, retries);
}

void scanDrivesV4(DriveMask candidates, DriveMask oldCards, DriveMask oldNonCards,
                  DriveMask& newCards, DriveMask& newNonCards, ProbeRetrySchedule& retries)
{
    FunctionTracer tracer(freeLogger(), KS_HERE, "kestrova::windows::pcsc::scanDrivesV4");
    scanDrives<V4ReaderConfig>(candidates, oldCards, oldNonCards, newCards, newNonCards, retries);
}

CardDetectionTask::CardDetectionTask()
    : Poco::Task(TASK_NAME), mLogger(DRIVER_LOGGER_NAME), mInternalReader(InternalReader::instance())
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::windows::pcsc::CardDetectionTask::CardDetectionTask");
}

CardDetectionTask::~CardDetectionTask()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, mLogger, KS_HERE,
                          "kestrova::windows::pcsc::CardDetectionTask::~CardDetectionTask");
}

void CardDetectionTask::cancel()
{
    // A flag of our own: POCO marks the task running when its thread starts
    // and would thereby undo a cancel that came before.
    mCancelRequested.store(true);
    Poco::Task::cancel();
}

bool CardDetectionTask::cancelRequested() const
{
    return mCancelRequested.load();
}

void CardDetectionTask::runTask()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::windows::pcsc::CardDetectionTask::runTask");
    for (;;)
    {
        if (cancelRequested())
            return;
        try
        {
            Masks masks = seededMasks();
            Sleep(RESTART_PAUSE_MS);
            for (;;)
            {
                if (cancelRequested())
                    return;
                runPass(masks);
                Sleep(POLL_PERIOD_MS);
            }
        }
        // Quiet lines: a failing log output must not end the detection.
        catch (const Exception& e)
        {
            logQuietly(mLogger, KS_HERE,
                       std::string("kestrova::Exception within card detection task ('") + e.what() + "')",
                       PRIO_CRITICAL);
        }
        catch (const std::exception& e)
        {
            logQuietly(mLogger, KS_HERE,
                       std::string("std::exception within card detection task ('") + e.what() + "')",
                       PRIO_CRITICAL);
        }
        catch (...)
        {
            logQuietly(mLogger, KS_HERE, "unexpected exception within card detection task", PRIO_CRITICAL);
        }
        logQuietly(mLogger, KS_HERE, "reinit card detection task", PRIO_CRITICAL);
    }
}

CardDetectionTask::Masks CardDetectionTask::seededMasks()
{
    // A restart forgets what the passes learnt, but the record may still name
    // the active card: taken back as a known card of its generation, it is
    // neither probed again (the probe would write into the exchange file of
    // a live connection and delete it) nor kept active once it has gone.
    Masks masks;
    const ActiveCardState& record = ActiveCardState::instance();
    const std::uint16_t drive = record.getDriveIndex();
    const std::shared_ptr<ReaderConfig> config = record.getReaderConfig();
    if (drive >= DRIVE_COUNT || !config)
        return masks;
    const DriveMask bit = bitOf(drive);
    if (dynamic_cast<const V1ReaderConfig*>(config.get()))
        masks.v1Cards = bit;
    else if (dynamic_cast<const V2ReaderConfig*>(config.get()))
        masks.v2Cards = bit;
    else if (dynamic_cast<const V4ReaderConfig*>(config.get()))
        masks.v4Cards = bit;
    else
        return masks;
    // A card of one generation is a non-card of the other two.
    masks.v1NonCards = bit & ~masks.v1Cards;
    masks.v2NonCards = bit & ~masks.v2Cards;
    masks.v4NonCards = bit & ~masks.v4Cards;
    masks.cards = bit;
    masks.activeDriveIndex = drive;
    return masks;
}

void CardDetectionTask::runPass(Masks& masks)
{
    masks.retries.startPass();
    const DriveMask newRemovable = scanRemovableDrives();
    masks.retries.forget(~newRemovable);
    onRemovableDrivesChanged(masks.removable, newRemovable, masks.v1Cards, masks.v2Cards,
                             masks.v4Cards, masks.activeDriveIndex);
    masks.removable = newRemovable;

    // A drive that is no card of one generation stays a candidate for the
    // next, also when the earlier generation could not look at it (say a
    // plain file stands where its exchange folder would go): a card answers
    // in its own generation's exchange file alone, so whichever generation
    // hears it has found it.
    DriveMask candidates = newRemovable;
    DriveMask v1Cards, v1NonCards, v2Cards, v2NonCards, v4Cards, v4NonCards;
    scanDrivesV1(candidates, masks.v1Cards, masks.v1NonCards, v1Cards, v1NonCards, masks.retries);
    candidates &= ~v1Cards;
    scanDrivesV2(candidates, masks.v2Cards, masks.v2NonCards, v2Cards, v2NonCards, masks.retries);
    candidates &= ~v2Cards;
    scanDrivesV4(candidates, masks.v4Cards, masks.v4NonCards, v4Cards, v4NonCards, masks.retries);

    // A card of one generation is a non-card of the other two, so that no
    // later pass probes it again.
    v1NonCards |= v2Cards | v4Cards;
    v2NonCards |= v1Cards | v4Cards;
    v4NonCards |= v1Cards | v2Cards;
    masks.retries.endPass(v1Cards | v2Cards | v4Cards | (v1NonCards & v2NonCards & v4NonCards));

    onCardDrivesChanged(masks.v1Cards, masks.v2Cards, masks.v4Cards, v1Cards, v2Cards, v4Cards,
                        masks.activeDriveIndex);
    masks.v1Cards = v1Cards;
    masks.v1NonCards = v1NonCards;
    masks.v2Cards = v2Cards;
    masks.v2NonCards = v2NonCards;
    masks.v4Cards = v4Cards;
    masks.v4NonCards = v4NonCards;
    masks.cards = v1Cards | v2Cards | v4Cards;

    if (masks.activeDriveIndex == NO_DRIVE && masks.cards != 0)
    {
        std::uint16_t lowest = 0;
        while ((masks.cards & bitOf(lowest)) == 0)
            ++lowest;
        activate(lowest, v1Cards, v2Cards, v4Cards, masks.activeDriveIndex);
    }
    notifyTray(masks.cards, ActiveCardState::instance().getDriveIndex());
}

void CardDetectionTask::onRemovableDrivesChanged(DriveMask oldRemovable, DriveMask newRemovable,
                                                 DriveMask& v1Cards, DriveMask& v2Cards,
                                                 DriveMask& v4Cards, std::uint16_t& activeDriveIndex)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::windows::pcsc::CardDetectionTask::onRemovableDrivesChanged");
    const DriveMask changes = oldRemovable ^ newRemovable;
    if (changes == 0)
        return;
    mLogger.log(KS_HERE,
                "removable device list changed: old removable device list " + hex(oldRemovable)
                    + " vs new removable device list " + hex(newRemovable) + " -> changes "
                    + hex(changes),
                PRIO_DEBUG);
    const DriveMask removedCards = oldRemovable & changes & (v1Cards | v2Cards | v4Cards);
    if (removedCards == 0)
        return;
    mLogger.log(KS_HERE, "ks-Card detection on removable device list" + hex(newRemovable), PRIO_DEBUG);
    forEachDrive(removedCards, [&](std::uint16_t drive) { onCardRemoved(drive, activeDriveIndex); });
    v1Cards &= ~removedCards;
    v2Cards &= ~removedCards;
    v4Cards &= ~removedCards;
    notifyTray(v1Cards | v2Cards | v4Cards, ActiveCardState::instance().getDriveIndex());
}

void CardDetectionTask::onCardDrivesChanged(DriveMask oldV1Cards, DriveMask oldV2Cards,
                                            DriveMask oldV4Cards, DriveMask newV1Cards,
                                            DriveMask newV2Cards, DriveMask newV4Cards,
                                            std::uint16_t& activeDriveIndex)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::windows::pcsc::CardDetectionTask::onCardDrivesChanged");
    const DriveMask oldCards = oldV1Cards | oldV2Cards | oldV4Cards;
    const DriveMask newCards = newV1Cards | newV2Cards | newV4Cards;
    const DriveMask changes = oldCards ^ newCards;
    if (changes == 0)
        return;
    mLogger.log(KS_HERE,
                "ks-Card device list changed: old ks-Card device list " + hex(oldCards)
                    + " vs new ks-Card device list " + hex(newCards) + " -> changes " + hex(changes),
                PRIO_DEBUG);
    forEachDrive(oldCards & changes, [&](std::uint16_t drive) { onCardRemoved(drive, activeDriveIndex); });
    forEachDrive(newCards & changes, [&](std::uint16_t drive) {
        mLogger.log(KS_HERE, "ks-Card inserted into device " + driveLetter(drive), PRIO_DEBUG);
        if (activeDriveIndex == NO_DRIVE)
            activate(drive, newV1Cards, newV2Cards, newV4Cards, activeDriveIndex);
    });
}

void CardDetectionTask::onCardRemoved(std::uint16_t driveIndex, std::uint16_t& activeDriveIndex)
{
    mLogger.log(KS_HERE, "ks-Card removed from device " + driveLetter(driveIndex), PRIO_DEBUG);
    if (driveIndex == activeDriveIndex)
        removeActiveCard(driveIndex, activeDriveIndex);
}

std::shared_ptr<ReaderConfig> CardDetectionTask::createReaderConfig(std::uint16_t driveIndex,
                                                                    DriveMask v1Cards,
                                                                    DriveMask v2Cards,
                                                                    DriveMask v4Cards)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::windows::pcsc::CardDetectionTask::createReaderConfig");
    const std::string deviceName = InternalReader::buildDeviceName(driveIndex, false);
    const DriveMask bit = driveIndex < DRIVE_COUNT ? bitOf(driveIndex) : 0;
    // The masks are disjoint; should they not be, V1 wins over V2 over V4.
    std::shared_ptr<ReaderConfig> config;
    if (v4Cards & bit)
        config = std::make_shared<V4ReaderConfig>(deviceName);
    if (v2Cards & bit)
        config = std::make_shared<V2ReaderConfig>(deviceName);
    if (v1Cards & bit)
        config = std::make_shared<V1ReaderConfig>(deviceName);
    return config;
}

void CardDetectionTask::activate(std::uint16_t driveIndex, DriveMask v1Cards, DriveMask v2Cards,
                                 DriveMask v4Cards, std::uint16_t& activeDriveIndex)
{
    std::shared_ptr<ReaderConfig> config = createReaderConfig(driveIndex, v1Cards, v2Cards, v4Cards);
    activeDriveIndex = driveIndex;
    platform::ComPtr<IWDFIoRequest> waiting;
    {
        // Under the holders' lock, so that an IS_PRESENT handler either sees
        // the card or has parked its request where it is taken here. The
        // line is logged under it too, in the order in which the handlers,
        // which log their parking under it, see the change.
        Poco::FastMutex::ScopedLock lock(PendingRequestHolder::lock());
        mLogger.log(KS_HERE, "set active ks-Card to " + driveLetter(driveIndex), PRIO_DEBUG);
        ActiveCardState::instance().set(driveIndex, std::move(config));
        waiting = pendingPresentRequest.take();
    }
    PendingRequestHolder::completeTaken(waiting);
}

void CardDetectionTask::removeActiveCard(std::uint16_t driveIndex, std::uint16_t& activeDriveIndex)
{
    activeDriveIndex = NO_DRIVE;
    platform::ComPtr<IWDFIoRequest> waiting;
    {
        // As in activate(), for an IS_ABSENT handler.
        Poco::FastMutex::ScopedLock lock(PendingRequestHolder::lock());
        mLogger.log(KS_HERE, "unset active ks-Card " + driveLetter(driveIndex), PRIO_DEBUG);
        ActiveCardState::instance().clear();
        waiting = pendingAbsentRequest.take();
    }
    PendingRequestHolder::completeTaken(waiting);
    if (mInternalReader->isConnected())
        mInternalReader->disconnect();
}

void CardDetectionTask::notifyTray(DriveMask cardDriveMask, std::uint16_t activeDriveIndex)
{
    try
    {
        const HANDLE pipe = CreateFileA(CARD_STATE_PIPE_NAME, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (pipe == INVALID_HANDLE_VALUE)
            return;   // no tray program waits; the next pass sends the state again
        const CardStateMessage::Bytes message = CardStateMessage(cardDriveMask, activeDriveIndex).serialize();
        DWORD written = 0;
        // The flush returns once the tray program has read the message, or
        // gives up after about a second.
        if (WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &written, nullptr))
            FlushFileBuffers(pipe);
        CloseHandle(pipe);
    }
    catch (...)
    {
        // Nothing of the tray program's pipe may disturb the detection.
    }
}

DriveMask CardDetectionTask::scanRemovableDrives()
{
    FunctionTracer tracer(freeLogger(), KS_HERE,
                          "kestrova::windows::pcsc::CardDetectionTask::scanRemovableDrives");
    DriveMask removable = 0;
    char root[] = "?:\\";
    for (std::uint32_t n = 0; n < DRIVE_COUNT; ++n)
    {
        root[0] = static_cast<char>('A' + n);
        if (GetDriveTypeA(root) == DRIVE_REMOVABLE)
            removable |= bitOf(n);
    }
    return removable;
}

int CardDetectionTask::checkMediaPresent(std::uint32_t driveIndex)
{
    FunctionTracer tracer(freeLogger(), KS_HERE,
                          "kestrova::windows::pcsc::CardDetectionTask::checkMediaPresent");
    if (driveIndex >= DRIVE_COUNT)
        return MEDIA_NOT_PRESENT;
    char volume[] = "\\\\.\\?:";
    volume[4] = static_cast<char>('A' + driveIndex);
    const HANDLE handle = CreateFileA(volume, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return MEDIA_NOT_PRESENT;
    // A synchronous device control needs somewhere to put its byte count,
    // even when it returns no data.
    DWORD returned = 0;
    const BOOL present = DeviceIoControl(handle, IOCTL_STORAGE_CHECK_VERIFY2, nullptr, 0, nullptr, 0,
                                         &returned, nullptr);
    CloseHandle(handle);
    return present ? MEDIA_PRESENT : MEDIA_NOT_PRESENT;
}

} // namespace kestrova::windows::pcsc
