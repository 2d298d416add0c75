// The card detection task end to end: passes over a drive table filled in
// memory, with simulated cards of every generation behind the real readers,
// the active-card record, the parked presence requests, the internal
// reader and the messages that reach a stand-in of the tray program.

#include "CardDetectionTestSupport.h"

#include <Smartcard/MicroSDSmartcardReader.h>

#include <kestrova/Logger.h>

#include <platform/Drives.h>
#include <platform/MediumHook.h>
#include <platform/testing/PipeNamespace.h>

#include <cardsim/Card.h>
#include <cardsim/TemporaryDrive.h>
#include <cardsim/V1Card.h>

#include "platform/FileTestSupport.h"
#include "support/Eventually.h"
#include "support/ForwardingMedium.h"
#include "support/LogCapture.h"
#include "support/RefusingMedium.h"
#include "support/ThreadCount.h"

#include <Poco/Channel.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Message.h>

#include <Foundation/LogManager.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace detection_testing;
using cardsim::Generation;
using kestrova::windows::pcsc::InternalReader;
using kestrova::windows::pcsc::pendingAbsentRequest;
using kestrova::windows::pcsc::pendingPresentRequest;
using ReaderConfig = kestrova::Smartcard::MicroSDSmartcardReader::MicroSDReaderConfig;
using V1Config = kestrova::Smartcard::MicroSDSmartcardReader::MicroSDV1ReaderConfig;
using V2Config = kestrova::Smartcard::MicroSDSmartcardReader::MicroSDV2ReaderConfig;
using V4Config = kestrova::Smartcard::MicroSDSmartcardReader::MicroSDV4ReaderConfig;

namespace {

constexpr std::uint16_t NONE = 0xFFFF;

std::size_t entriesBelow(const std::string& hostDirectory)
{
    std::size_t n = 0;
    for (Poco::DirectoryIterator it(hostDirectory), end; it != end; ++it)
        ++n;
    return n;
}

/// The generation of a reader configuration, by its class.
const char* generationOf(const std::shared_ptr<ReaderConfig>& config)
{
    if (dynamic_cast<const V1Config*>(config.get()))
        return "V1";
    if (dynamic_cast<const V2Config*>(config.get()))
        return "V2";
    if (dynamic_cast<const V4Config*>(config.get()))
        return "V4";
    return config ? "other" : "none";
}

/// The media in the drive table, by letter. Taking one away unplugs its
/// reader: the letter leaves the table and its directory goes.
class Media
{
public:
    ~Media() { platform::DriveTable::clear(); }

    cardsim::Card& card(Generation generation, char letter)
    {
        auto card = std::make_shared<cardsim::Card>(generation, letter);
        mRoots[letter] = card->drive().hostRoot();
        mMedia[letter] = card;
        return *card;
    }
    cardsim::V1Card& v1Card(char letter)
    {
        auto card = std::make_shared<cardsim::V1Card>(letter);
        mRoots[letter] = card->drive().hostRoot();
        mMedia[letter] = card;
        return *card;
    }
    /// A card of any generation: its drive's host root and its firmware's
    /// medium hook.
    struct Inserted
    {
        std::string hostRoot;
        std::shared_ptr<platform::MediumHook> firmware;
        const char* generation;
    };
    Inserted insert(Generation generation, char letter)
    {
        if (generation == Generation::V1)
        {
            cardsim::V1Card& card = v1Card(letter);
            return {card.drive().hostRoot(), card.mediumHook(), "V1"};
        }
        cardsim::Card& card = this->card(generation, letter);
        return {card.drive().hostRoot(), card.mediumHook(), generation == Generation::V2 ? "V2" : "V4"};
    }
    /// A medium without a card.
    cardsim::TemporaryDrive& plain(char letter)
    {
        auto drive = std::make_shared<cardsim::TemporaryDrive>(letter);
        mRoots[letter] = drive->hostRoot();
        mMedia[letter] = drive;
        return *drive;
    }
    /// A card reader without a medium.
    void emptyReader(char letter)
    {
        platform::Drive drive;
        drive.root = "/nonexistent-card-reader";
        drive.mediumPresent = false;
        platform::DriveTable::set(letter, drive);
    }
    void fixed(char letter)
    {
        platform::Drive drive;
        drive.root = "/";
        drive.type = DRIVE_FIXED;
        platform::DriveTable::set(letter, drive);
    }
    void unplug(char letter)
    {
        mMedia.erase(letter);
        mRoots.erase(letter);
    }
    /// Files and directories left on the media that are plugged in.
    std::size_t entriesLeft() const
    {
        std::size_t n = 0;
        for (const auto& root : mRoots)
            n += entriesBelow(root.second);
        return n;
    }

private:
    std::map<char, std::shared_ptr<void>> mMedia;
    std::map<char, std::string> mRoots;
};

/// Counts the file operations on a medium and notes the files that were
/// created on it. On request it fails opens by throwing an error that the
/// card layer does not translate, as a file system that misbehaves for a
/// while. Every call also goes to the medium's own hook (a simulated card's
/// firmware), when it has one.
class WatchedMedium : public ForwardingMedium
{
public:
    static constexpr std::size_t ALWAYS = SIZE_MAX;

    explicit WatchedMedium(std::shared_ptr<platform::MediumHook> medium = nullptr)
        : ForwardingMedium(std::move(medium))
    {
    }

    /// The next opens of a path that holds the text throw, so many times.
    void failOpens(const std::string& pathPart, std::size_t times = ALWAYS)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFailingPath = pathPart;
        mFailuresLeft = times;
    }

    DWORD beforeOpen(const std::string& relativePath, bool create) override
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mOpens;
            if (create)
                mCreated.insert(relativePath);
            if (mFailuresLeft > 0 && relativePath.find(mFailingPath) != std::string::npos)
            {
                if (mFailuresLeft != ALWAYS)
                    --mFailuresLeft;
                throw std::runtime_error("medium unreadable");
            }
        }
        return ForwardingMedium::beforeOpen(relativePath, create);
    }
    std::size_t opens() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mOpens;
    }
    std::set<std::string> created() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCreated;
    }

private:
    mutable std::mutex mMutex;
    std::size_t mOpens = 0;
    std::set<std::string> mCreated;
    std::string mFailingPath;
    std::size_t mFailuresLeft = 0;
};

/// The generations that probed a watched medium: those whose exchange file
/// was created on it.
std::set<std::string> probingGenerations(const WatchedMedium& medium)
{
    const std::map<std::string, std::string> exchangeFiles = {
        {".sdxV1/.ksmstrxV1.sdx", "V1"}, {".sdxV2/.ksmstrxV2.sdx", "V2"}, {".sdxV4/.ksmstrxV4.sdx", "V4"}};
    std::set<std::string> generations;
    for (const std::string& file : medium.created())
    {
        const auto found = exchangeFiles.find(file);
        if (found != exchangeFiles.end())
            generations.insert(found->second);
    }
    return generations;
}

/// A log output that holds the thread that logs a line holding a given text
/// until the test releases it (at most for the cap of a pass): a gate
/// inside the code that logs the line. While a thread is held, no other
/// line gets through the log outputs.
class HoldingLine : public Poco::Channel
{
public:
    explicit HoldingLine(std::string text) : mText(std::move(text)) {}
    void log(const Poco::Message& message) override
    {
        if (message.getText().find(mText) == std::string::npos)
            return;
        mReached.set();
        mReleased.tryWait(static_cast<long>(DetectionRunner::PASS_CAP_MS));
    }
    bool waitUntilReached() { return mReached.tryWait(static_cast<long>(DetectionRunner::PASS_CAP_MS)); }
    /// (Not release(): that name is the reference count's.)
    void letGo() { mReleased.set(); }

private:
    const std::string mText;
    Poco::Event mReached;
    Poco::Event mReleased{Poco::Event::EVENT_MANUALRESET};
};

/// A parked request that the platform cancels when the detection task
/// unmarks it, after the task took it from its holder and before it
/// completes it: the cancel callback completes it, and so the task must not.
class CancelledAtItsUnmark final : public platform::ComObject<IWDFIoRequest>
{
public:
    explicit CancelledAtItsUnmark(ParkedRequests::Request request) : mRequest(std::move(request)) {}

    void GetInputMemory(IWDFMemory** memory) override { mRequest->GetInputMemory(memory); }
    void GetOutputMemory(IWDFMemory** memory) override { mRequest->GetOutputMemory(memory); }
    void Complete(HRESULT status) override { mRequest->Complete(status); }
    void CompleteWithInformation(HRESULT status, SIZE_T information) override
    {
        mRequest->CompleteWithInformation(status, information);
    }
    HRESULT MarkCancelable(IRequestCallbackCancel* callback) override { return mRequest->MarkCancelable(callback); }
    HRESULT UnmarkCancelable() override
    {
        mRequest->cancel();
        return mRequest->UnmarkCancelable();
    }

private:
    const ParkedRequests::Request mRequest;
};

/// A log output that fails while armed, when a line holds a given text:
/// a failure in the middle of a pass.
class FailingLine : public Poco::Channel
{
public:
    explicit FailingLine(std::string text) : mText(std::move(text)) {}
    void log(const Poco::Message& message) override
    {
        if (mArmed && message.getText().find(mText) != std::string::npos)
            throw Poco::WriteFileException("log output failed");
    }
    void disarm() { mArmed = false; }

private:
    const std::string mText;
    std::atomic<bool> mArmed{true};
};

class CardDetectionTaskTest : public ::testing::Test
{
protected:
    CardDetectionTaskTest()
    {
        kestrova::Logger::setLoggerLevels({{"kestrova.pcsc.QZ", kestrova::PRIO_DEBUG}});
        ActiveCardState::instance().clear();
    }
    ~CardDetectionTaskTest() override
    {
        mRunner.stop();
        mReader->closeConnection();
        emptyHolders();
        ActiveCardState::instance().clear();
        EXPECT_TRUE(mRequests.errors().empty()) << mRequests.errors().front();
    }

    /// The detection task's own log texts, without the device names that
    /// the internal reader logs on the same logger.
    std::vector<std::string> taskTexts() const
    {
        const auto isDeviceName = [](const std::string& text) {
            return text.size() == 3 && text[0] >= 'A' && text[0] <= 'Z' && text.compare(1, 2, ":\\") == 0;
        };
        std::vector<std::string> texts;
        for (const std::string& text : mCapture.texts())
            if (!isDeviceName(text))
                texts.push_back(text);
        return texts;
    }
    std::size_t countTexts(const std::string& part) const
    {
        const auto texts = taskTexts();
        return std::count_if(texts.begin(), texts.end(),
                             [&](const std::string& t) { return t.find(part) != std::string::npos; });
    }
    /// Waits (at most 10 s) until the task has logged a text.
    bool waitForText(const std::string& part) const
    {
        return eventually([&] { return mCapture.contains(part); }, std::chrono::seconds(10));
    }

    void expectRecord(std::uint16_t drive, const char* generation)
    {
        EXPECT_EQ(drive, ActiveCardState::instance().getDriveIndex());
        if (drive != NONE)
        {
            EXPECT_STREQ(generation, generationOf(ActiveCardState::instance().getReaderConfig()));
        }
    }

    platform::testing::PipeNamespace mPipes;
    StillStandbyDetector mStandby;
    platform::testing::ManualClock mClock;   // the engines' polls, on this thread and the task's
    DetectionRunner mRunner{mClock};
    InternalReader* const mReader = InternalReader::instance();
    LogCapture mCapture{kestrova::PRIO_INFORMATION};   // the detection task's logger alone at Debug
    ParkedRequests mRequests;
    Media mMedia;
};

} // namespace

// One pass after another, as cards come and go: each row changes the drives,
// runs one pass and checks what the tray program heard and the record.
TEST_F(CardDetectionTaskTest, FollowsTheCardsFromPassToPass)
{
    TrayStandIn tray;
    mMedia.fixed('C');
    mMedia.emptyReader('D');
    mMedia.card(Generation::V4, 'E');
    mMedia.plain('F');

    const struct
    {
        const char* name;
        std::function<void()> change;
        std::vector<Received> messages;
        std::uint16_t active;
        const char* generation;
        std::vector<std::string> texts;   // the pass's texts, in order
    } passes[] = {
        {"a V4 card in E: at start", [] {}, {message(0x10, 4)}, 4, "V4",
         {"removable device list changed: old removable device list 0 vs new removable device list 38 -> changes 38",
          "ks-Card device list changed: old ks-Card device list 0 vs new ks-Card device list 10 -> changes 10",
          "ks-Card inserted into device E", "set active ks-Card to E"}},
        {"nothing changes", [] {}, {message(0x10, 4)}, 4, "V4", {}},
        {"a V2 card into a new reader G:", [&] { mMedia.card(Generation::V2, 'G'); }, {message(0x50, 4)}, 4, "V4",
         {"removable device list changed: old removable device list 38 vs new removable device list 78 -> changes 40",
          "ks-Card device list changed: old ks-Card device list 10 vs new ks-Card device list 50 -> changes 40",
          "ks-Card inserted into device G"}},
        {"the active card pulled, its reader stays: G: takes over in the same pass",
         [&] { mMedia.unplug('E'); mMedia.emptyReader('E'); }, {message(0x40, 6)}, 6, "V2",
         {"ks-Card device list changed: old ks-Card device list 50 vs new ks-Card device list 40 -> changes 10",
          "ks-Card removed from device E", "unset active ks-Card E", "set active ks-Card to G"}},
        {"G:'s reader unplugged: one message at once, one at the end of the pass",
         [&] { mMedia.unplug('G'); }, {message(0, NONE), message(0, NONE)}, NONE, "",
         {"removable device list changed: old removable device list 78 vs new removable device list 38 -> changes 40",
          "ks-Card detection on removable device list38", "ks-Card removed from device G",
          "unset active ks-Card G"}},
        {"no card anywhere", [] {}, {message(0, NONE)}, NONE, "", {}},
        {"a V1 card into E:'s reader and a V4 card into J:",
         [&] { mMedia.v1Card('E'); mMedia.card(Generation::V4, 'J'); }, {message(0x210, 4)}, 4, "V1",
         {"removable device list changed: old removable device list 38 vs new removable device list 238 -> changes 200",
          "ks-Card device list changed: old ks-Card device list 0 vs new ks-Card device list 210 -> changes 210",
          "ks-Card inserted into device E", "set active ks-Card to E", "ks-Card inserted into device J"}},
    };

    mRunner.start();
    for (const auto& pass : passes)
    {
        SCOPED_TRACE(pass.name);
        pass.change();
        mCapture.clear();
        mRunner.pass();
        ASSERT_TRUE(tray.waitForMessages(pass.messages.size()));
        EXPECT_EQ(pass.messages, tray.takeReceived());
        expectRecord(pass.active, pass.generation);
        EXPECT_EQ(pass.texts, taskTexts());
        EXPECT_EQ(0u, mMedia.entriesLeft()) << "a probe left files behind";
    }
}

TEST_F(CardDetectionTaskTest, ClassifiesEachGenerationAndBuildsItsConfiguration)
{
    cardsim::V1Card& v1 = mMedia.v1Card('E');
    cardsim::Card& v2 = mMedia.card(Generation::V2, 'F');
    cardsim::Card& v4 = mMedia.card(Generation::V4, 'G');
    // The generations probe in turn, and a card that one of them has found is
    // no candidate for the later ones: their probes would make and remove
    // their exchange files on its volume.
    const struct
    {
        const char* name;
        std::string hostRoot;
        std::shared_ptr<WatchedMedium> medium;
        std::set<std::string> probedBy;
    } media[] = {
        {"V1 card in E:", v1.drive().hostRoot(), std::make_shared<WatchedMedium>(v1.mediumHook()), {"V1"}},
        {"V2 card in F:", v2.drive().hostRoot(), std::make_shared<WatchedMedium>(v2.mediumHook()), {"V1", "V2"}},
        {"V4 card in G:", v4.drive().hostRoot(), std::make_shared<WatchedMedium>(v4.mediumHook()),
         {"V1", "V2", "V4"}},
    };
    for (const auto& m : media)
        platform::setMediumHook(m.hostRoot, m.medium);
    mRunner.start();
    mRunner.pass();
    expectRecord(4, "V1");

    // Each card was reset and identified by the probe of its own generation;
    // no exchange file stays.
    EXPECT_EQ(1u, v1.record().resets);
    EXPECT_EQ(1u, v2.count(cardsim::Card::REQUEST_ICC));
    EXPECT_EQ(1u, v4.count(cardsim::Card::REQUEST_ICC));
    EXPECT_FALSE(v1.exchangeDirectoryExists() || v2.exchangeDirectoryExists() || v4.exchangeDirectoryExists());
    for (const auto& m : media)
    {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(m.probedBy, probingGenerations(*m.medium));
    }

    CardDetectionTask& task = mRunner.task();
    const struct
    {
        std::uint16_t drive;
        DriveMask v1, v2, v4;
        const char* generation;
    } configs[] = {
        {4, 0x10, 0x20, 0x40, "V1"},
        {5, 0x10, 0x20, 0x40, "V2"},
        {6, 0x10, 0x20, 0x40, "V4"},
        {6, 0x10, 0x20, 0x00, "none"},
        {5, 0x20, 0x20, 0x20, "V1"},   // not disjoint: V1 wins over V2 over V4
    };
    for (const auto& c : configs)
    {
        SCOPED_TRACE(std::to_string(c.drive) + " " + c.generation);
        const auto config = task.createReaderConfig(c.drive, c.v1, c.v2, c.v4);
        EXPECT_STREQ(c.generation, generationOf(config));
        if (config)
        {
            EXPECT_EQ(std::string(1, static_cast<char>('A' + c.drive)) + ":\\", config->getMicroSdBasePath());
        }
    }
}

TEST_F(CardDetectionTaskTest, ProbesAPlainMediumOnceWithEachGenerationAndThenLeavesItAlone)
{
    cardsim::TemporaryDrive& plain = mMedia.plain('F');
    const auto watch = std::make_shared<WatchedMedium>();
    platform::setMediumHook(plain.hostRoot(), watch);

    mRunner.start();
    mRunner.pass();
    EXPECT_EQ((std::set<std::string>{"V1", "V2", "V4"}), probingGenerations(*watch))
        << "each generation probed the medium";
    const std::size_t opens = watch->opens();
    mRunner.pass(3);
    EXPECT_EQ(opens, watch->opens()) << "a known medium is only checked for presence";
    EXPECT_EQ(0u, entriesBelow(plain.hostRoot()));
    EXPECT_EQ(NONE, ActiveCardState::instance().getDriveIndex());

    // Taken out and put back: probed afresh.
    plain.setMediumPresent(false);
    mRunner.pass();
    EXPECT_EQ(opens, watch->opens());
    plain.setMediumPresent(true);
    mRunner.pass();
    EXPECT_LT(opens, watch->opens());
    EXPECT_EQ(0u, entriesBelow(plain.hostRoot()));
    platform::setMediumHook(plain.hostRoot(), nullptr);
}

TEST_F(CardDetectionTaskTest, CompletesTheParkedRequestWhenTheActiveCardComesAndWhenItGoes)
{
    TrayStandIn tray;
    mRunner.start();
    const auto present = mRequests.park(pendingPresentRequest, IOCTL_SMARTCARD_IS_PRESENT);
    mRunner.pass();
    EXPECT_EQ(std::nullopt, statusOf(present)) << "no card yet";

    cardsim::Card& card = mMedia.card(Generation::V4, 'E');
    mRunner.pass();
    EXPECT_EQ(std::optional<HRESULT>(S_OK), statusOf(present));
    EXPECT_EQ(0u, present->waitForCompletion(std::chrono::milliseconds(0))->information);

    // Powered as the device powers it: a connection to the active card.
    const auto absent = mRequests.park(pendingAbsentRequest, IOCTL_SMARTCARD_IS_ABSENT);
    mReader->connect(ActiveCardState::instance().getReaderConfig());
    mRunner.pass();
    EXPECT_EQ(std::nullopt, statusOf(absent)) << "the card is still there";
    EXPECT_TRUE(card.exchangeFileExists()) << "the pass left the live connection alone";

    card.pull();
    ASSERT_TRUE(tray.waitForMessages(3));
    tray.takeReceived();
    mRunner.pass();
    EXPECT_EQ(std::optional<HRESULT>(S_OK), statusOf(absent));
    EXPECT_FALSE(mReader->isConnected());
    ASSERT_TRUE(tray.waitForMessages(1));
    EXPECT_EQ(std::vector<Received>{message(0, NONE)}, tray.takeReceived());
    Poco::FastMutex::ScopedLock lock(PendingRequestHolder::lock());
    EXPECT_TRUE(pendingPresentRequest.isEmpty());
    EXPECT_TRUE(pendingAbsentRequest.isEmpty());
}

// The task changes the record and takes the parked request in one step
// under the holders' lock, the lock under which a handler tests the record
// and parks its request. The task logs its change under that lock and is
// held there: the lock is taken, the record not yet changed, the parked
// request not yet taken; a handler that comes now waits and then finds the
// new state.
TEST_F(CardDetectionTaskTest, ChangesTheRecordAndTakesTheParkedRequestInOneStepUnderTheHoldersLock)
{
    cardsim::Card& card = mMedia.card(Generation::V4, 'E');
    const struct
    {
        const char* line;
        ULONG code;
        PendingRequestHolder& holder;
        std::function<void()> change;
        bool activeBefore;
    } changes[] = {
        {"set active ks-Card to E", IOCTL_SMARTCARD_IS_PRESENT, pendingPresentRequest, [] {}, false},
        {"unset active ks-Card E", IOCTL_SMARTCARD_IS_ABSENT, pendingAbsentRequest, [&] { card.pull(); }, true},
    };
    mRunner.start();
    for (const auto& c : changes)
    {
        SCOPED_TRACE(c.line);
        const auto parked = mRequests.park(c.holder, c.code);
        Poco::AutoPtr<HoldingLine> holding(new HoldingLine(c.line));
        kestrova::Logger::Impl::Manager::instance()->taps()->addChannel(holding);
        c.change();
        const std::size_t pauses = mRunner.gate().requestCount();
        mRunner.releasePause();
        ASSERT_TRUE(holding->waitUntilReached());

        const bool lockFree = PendingRequestHolder::lock().tryLock();
        if (lockFree)
            PendingRequestHolder::lock().unlock();
        EXPECT_FALSE(lockFree) << "the task changes the record without the holders' lock";
        EXPECT_EQ(c.activeBefore, ActiveCardState::instance().isSet()) << "changed before the lock was taken";
        EXPECT_EQ(std::nullopt, statusOf(parked));
        auto handler = std::async(std::launch::async, [&holder = c.holder] {
            Poco::FastMutex::ScopedLock lock(PendingRequestHolder::lock());
            return std::make_pair(ActiveCardState::instance().isSet(), holder.isEmpty());
        });
        holding->letGo();
        EXPECT_EQ(std::make_pair(!c.activeBefore, true), handler.get())
            << "a handler found the record unchanged, or the request not yet taken";
        ASSERT_TRUE(mRunner.gate().waitForRequests(pauses + 1, DetectionRunner::PASS_CAP_MS));
        kestrova::Logger::Impl::Manager::instance()->taps()->removeChannel(holding);

        EXPECT_EQ(std::optional<HRESULT>(S_OK), statusOf(parked));
        EXPECT_EQ(!c.activeBefore, ActiveCardState::instance().isSet());
        Poco::FastMutex::ScopedLock lock(PendingRequestHolder::lock());
        EXPECT_TRUE(c.holder.isEmpty());
    }
}

// Exactly once: the task takes the parked request, and the platform cancels
// it before the task completes it. The task's unmark fails, so the cancel
// callback's completion is the only one; the holder is empty either way.
TEST_F(CardDetectionTaskTest, LeavesARequestCancelledAfterItWasTakenToItsCancellation)
{
    cardsim::Card& card = mMedia.card(Generation::V4, 'E');
    const struct
    {
        const char* name;
        ULONG code;
        PendingRequestHolder& holder;
        std::function<void()> change;
    } changes[] = {
        {"the card becomes active", IOCTL_SMARTCARD_IS_PRESENT, pendingPresentRequest, [] {}},
        {"the active card goes", IOCTL_SMARTCARD_IS_ABSENT, pendingAbsentRequest, [&] { card.pull(); }},
    };
    mRunner.start();
    for (const auto& c : changes)
    {
        SCOPED_TRACE(c.name);
        const auto request = mRequests.make(c.code);
        const auto parked = platform::makeComObject<CancelledAtItsUnmark>(request);
        {
            Poco::FastMutex::ScopedLock lock(PendingRequestHolder::lock());
            mRequests.parkLocked(c.holder, parked.get());
        }
        c.change();
        mRunner.pass();
        EXPECT_TRUE(request->isCancelled());
        EXPECT_EQ(std::optional<HRESULT>(HRESULT_FROM_WIN32(ERROR_CANCELLED)), statusOf(request));
        EXPECT_EQ(std::vector<std::string>{}, mRequests.errors()) << "completed twice, or while cancelable";
        Poco::FastMutex::ScopedLock lock(PendingRequestHolder::lock());
        EXPECT_TRUE(c.holder.isEmpty());
    }
}

// A probe of the card's own generation that fails leaves the drive
// unclassified for that pass, and the next pass probes it again, whichever
// generation the card is.
TEST_F(CardDetectionTaskTest, FindsACardWhoseProbeFailedOnTheNextPass)
{
    TrayStandIn tray;
    const struct
    {
        const char* name;
        Generation generation;
        const char* failingFiles;
        const char* failure;
    } cases[] = {
        {"the V1 probe of a V1 card fails", Generation::V1, ".sdxV1/",
         "probing V1 ks-Card in device F failed ('medium unreadable') -> probing again later"},
        {"the V4 probe of a V4 card fails", Generation::V4, ".sdxV4/",
         "probing V4 ks-Card in device F failed ('medium unreadable') -> probing again later"},
    };
    mRunner.start();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Media::Inserted card = mMedia.insert(c.generation, 'F');
        const auto medium = std::make_shared<WatchedMedium>(card.firmware);
        medium->failOpens(c.failingFiles, 1);
        platform::setMediumHook(card.hostRoot, medium);
        mCapture.clear();

        mRunner.pass();
        ASSERT_TRUE(tray.waitForMessages(1));
        EXPECT_EQ(std::vector<Received>{message(0, NONE)}, tray.takeReceived());
        expectRecord(NONE, "");
        EXPECT_EQ((std::vector<std::string>{
                      "removable device list changed: old removable device list 0 vs new removable device list 20 -> changes 20",
                      c.failure}),
                  taskTexts());

        mCapture.clear();
        mRunner.pass();
        ASSERT_TRUE(tray.waitForMessages(1));
        EXPECT_EQ(std::vector<Received>{message(0x20, 5)}, tray.takeReceived());
        expectRecord(5, card.generation);
        EXPECT_EQ((std::vector<std::string>{
                      "probing ks-Card in device F succeeded after 1 failure",
                      "ks-Card device list changed: old ks-Card device list 0 vs new ks-Card device list 20 -> changes 20",
                      "ks-Card inserted into device F", "set active ks-Card to F"}),
                  taskTexts());
        EXPECT_EQ(0u, entriesBelow(card.hostRoot));

        platform::setMediumHook(card.hostRoot, card.firmware);
        mMedia.unplug('F');
        mRunner.pass();
        ASSERT_TRUE(tray.waitForMessages(2));
        tray.takeReceived();
    }
}

// A medium whose probe always fails costs one probe on the passes of its
// schedule (1, 2, 4, 8, 16, then every 20 passes) and one line while it
// stays, and holds up nothing else: the card in G: is served, A: and B: are
// never probed, and each pass ends with its message.
TEST_F(CardDetectionTaskTest, ProbesADriveThatKeepsFailingLessAndLessOftenAndServesTheOthers)
{
    TrayStandIn tray;
    cardsim::TemporaryDrive& a = mMedia.plain('A');
    cardsim::TemporaryDrive& b = mMedia.plain('B');
    cardsim::TemporaryDrive& failing = mMedia.plain('F');
    mMedia.card(Generation::V4, 'G');
    const auto watchA = std::make_shared<WatchedMedium>();
    const auto watchB = std::make_shared<WatchedMedium>();
    const auto unreadable = std::make_shared<WatchedMedium>();
    unreadable->failOpens("");
    platform::setMediumHook(a.hostRoot(), watchA);
    platform::setMediumHook(b.hostRoot(), watchB);
    platform::setMediumHook(failing.hostRoot(), unreadable);
    const std::string failure = "probing V1 ks-Card in device F failed ('medium unreadable') -> probing again later";

    constexpr std::size_t PASSES = 60;
    std::vector<std::size_t> probedOn;
    mRunner.start();
    for (std::size_t pass = 1; pass <= PASSES; ++pass)
    {
        const std::size_t opens = unreadable->opens();
        mRunner.pass();
        ASSERT_TRUE(tray.waitForMessages(pass)) << "pass " << pass;
        if (unreadable->opens() != opens)
            probedOn.push_back(pass);
    }
    EXPECT_EQ((std::vector<std::size_t>{1, 2, 4, 8, 16, 32, 52}), probedOn);
    EXPECT_EQ(std::vector<Received>(PASSES, message(0x40, 6)), tray.takeReceived()) << "one message each pass";
    expectRecord(6, "V4");
    EXPECT_EQ(0u, watchA->opens() + watchB->opens()) << "A: and B: are never probed";
    EXPECT_EQ(0u, countTexts("device A") + countTexts("device B"));
    EXPECT_EQ(std::vector<std::string>{failure}, [&] {
        std::vector<std::string> lines;
        for (const std::string& text : taskTexts())
            if (text.find("device F") != std::string::npos)
                lines.push_back(text);
        return lines;
    }()) << "one line for the medium";
    EXPECT_EQ(0u, countTexts("within card detection task"));

    // Taken out, or its reader no longer a removable drive, it leaves its
    // schedule; back, it is probed at once as a new medium, and logged once
    // more.
    const platform::Drive removable = platform::DriveTable::get('F').value();
    platform::Drive fixed = removable;
    fixed.type = DRIVE_FIXED;
    const struct
    {
        const char* name;
        std::function<void()> away, back;
    } absences[] = {
        {"medium taken out", [&] { failing.setMediumPresent(false); }, [&] { failing.setMediumPresent(true); }},
        {"no removable drive", [&] { platform::DriveTable::set('F', fixed); },
         [&] { platform::DriveTable::set('F', removable); }},
    };
    std::size_t lines = 1;
    std::size_t messages = 0;
    for (const auto& absence : absences)
    {
        SCOPED_TRACE(absence.name);
        absence.away();
        const std::size_t opens = unreadable->opens();
        mRunner.pass();
        ASSERT_TRUE(tray.waitForMessages(++messages));
        EXPECT_EQ(opens, unreadable->opens());
        absence.back();
        mRunner.pass();
        ASSERT_TRUE(tray.waitForMessages(++messages));
        EXPECT_LT(opens, unreadable->opens());
        EXPECT_EQ(++lines, countTexts(failure));
    }
    for (auto* drive : {&a, &b, &failing})
        platform::setMediumHook(drive->hostRoot(), nullptr);
}

// When the active card goes, the lowest of the cards left becomes active.
TEST_F(CardDetectionTaskTest, MakesTheLowestCardLeftActiveWhenTheActiveOneGoes)
{
    TrayStandIn tray;
    cardsim::Card& e = mMedia.card(Generation::V4, 'E');
    cardsim::Card& f = mMedia.card(Generation::V2, 'F');
    mMedia.v1Card('G');
    const struct
    {
        const char* name;
        std::function<void()> change;
        Received message;
        std::uint16_t active;
        const char* generation;
    } passes[] = {
        {"three cards", [] {}, message(0x70, 4), 4, "V4"},
        {"E: pulled", [&] { e.pull(); }, message(0x60, 5), 5, "V2"},
        {"F: pulled", [&] { f.pull(); }, message(0x40, 6), 6, "V1"},
    };
    mRunner.start();
    for (const auto& pass : passes)
    {
        SCOPED_TRACE(pass.name);
        pass.change();
        mRunner.pass();
        ASSERT_TRUE(tray.waitForMessages(1));
        EXPECT_EQ(std::vector<Received>{pass.message}, tray.takeReceived());
        expectRecord(pass.active, pass.generation);
    }
}

// A card reader that stops being a removable drive while its card still
// answers: the removal steps close the internal reader's connection, and
// with it the exchange file goes; no probe would notice the card gone.
TEST_F(CardDetectionTaskTest, DropsTheConnectionWhenTheActiveCardsDriveStopsBeingRemovable)
{
    TrayStandIn tray;
    cardsim::Card& card = mMedia.card(Generation::V4, 'E');
    mRunner.start();
    mRunner.pass();
    ASSERT_TRUE(tray.waitForMessages(1));
    tray.takeReceived();
    mReader->connect(ActiveCardState::instance().getReaderConfig());
    ASSERT_TRUE(card.exchangeFileExists());
    const auto absent = mRequests.park(pendingAbsentRequest, IOCTL_SMARTCARD_IS_ABSENT);

    platform::Drive fixed = platform::DriveTable::get('E').value();
    fixed.type = DRIVE_FIXED;
    platform::DriveTable::set('E', fixed);
    mCapture.clear();
    mRunner.pass();
    EXPECT_FALSE(card.exchangeFileExists()) << "the connection stayed open";
    EXPECT_FALSE(mReader->isConnected());
    EXPECT_EQ(std::optional<HRESULT>(S_OK), statusOf(absent));
    expectRecord(NONE, "");
    EXPECT_EQ((std::vector<std::string>{
                  "removable device list changed: old removable device list 10 vs new removable device list 0 -> changes 10",
                  "ks-Card detection on removable device list0", "ks-Card removed from device E",
                  "unset active ks-Card E"}),
              taskTexts());
    ASSERT_TRUE(tray.waitForMessages(2));
    EXPECT_EQ((std::vector<Received>{message(0, NONE), message(0, NONE)}), tray.takeReceived());
}

// After a failed pass the loop starts over from the active-card record: the
// active card is neither probed again (which would write into the exchange
// file of the live connection and delete it) nor kept once it has gone.
TEST_F(CardDetectionTaskTest, StartsOverFromTheActiveCardAfterAFailedPass)
{
    for (const bool pulledDuringThePause : {false, true})
    {
        SCOPED_TRACE(pulledDuringThePause ? "the active card pulled during the pause" : "the active card stays");
        auto e = std::make_unique<cardsim::Card>(Generation::V4, 'E');
        mRunner.stop();
        ActiveCardState::instance().clear();
        DetectionRunner runner(mClock);
        TrayStandIn tray;
        runner.start();
        runner.pass();
        expectRecord(4, "V4");
        ASSERT_TRUE(tray.waitForMessages(1));
        mReader->connect(ActiveCardState::instance().getReaderConfig());
        const auto absent = mRequests.park(pendingAbsentRequest, IOCTL_SMARTCARD_IS_ABSENT);

        // The pass that finds G: fails halfway; the loop pauses and starts over.
        Poco::AutoPtr<FailingLine> failing(new FailingLine("ks-Card inserted into device G"));
        kestrova::Logger::Impl::Manager::instance()->taps()->addChannel(failing);
        cardsim::Card g(Generation::V2, 'G');
        runner.pass();
        kestrova::Logger::Impl::Manager::instance()->taps()->removeChannel(failing);
        EXPECT_EQ(1u, countTexts("std::exception within card detection task ('"));
        EXPECT_EQ(1u, countTexts("reinit card detection task"));

        if (pulledDuringThePause)
            e->pull();
        e->clearRecord();
        tray.takeReceived();
        mCapture.clear();
        runner.pass();
        ASSERT_TRUE(tray.waitForMessages(1));
        EXPECT_TRUE(e->commands().empty()) << "the active card was probed again";
        EXPECT_EQ(0u, countTexts("ks-Card inserted into device E"));
        EXPECT_EQ(1u, countTexts("ks-Card inserted into device G"));
        if (pulledDuringThePause)
        {
            EXPECT_EQ(std::vector<Received>{message(0x40, 6)}, tray.takeReceived());
            expectRecord(6, "V2");
            EXPECT_EQ(std::optional<HRESULT>(S_OK), statusOf(absent));
            EXPECT_FALSE(mReader->isConnected());
        }
        else
        {
            EXPECT_EQ(std::vector<Received>{message(0x50, 4)}, tray.takeReceived());
            expectRecord(4, "V4");
            EXPECT_EQ(std::nullopt, statusOf(absent));
            EXPECT_TRUE(e->exchangeFileExists()) << "the live connection lost its exchange file";
            EXPECT_TRUE(mReader->isConnected());
        }
        runner.stop();
        mReader->closeConnection();
        emptyHolders();
    }
}

TEST_F(CardDetectionTaskTest, EndsAtTheNextTestAfterACancel)
{
    TrayStandIn tray;
    mMedia.card(Generation::V4, 'E');
    // When the cancel comes: before the thread starts, in the pause before
    // the first pass, in the pause after a pass.
    for (const std::size_t passesBefore : {0, 1, 2})
    {
        SCOPED_TRACE(std::to_string(passesBefore) + " pauses before the cancel");
        DetectionRunner runner(mClock);
        if (passesBefore == 0)
        {
            runner.task().cancel();
            runner.start(false);
        }
        else
        {
            runner.start();
            runner.pass(passesBefore - 1);
            runner.task().cancel();
            runner.releasePause();
        }
        runner.waitForEnd();
        EXPECT_EQ(passesBefore, runner.gate().requestCount()) << "no pause after the cancel";
        const std::size_t passes = passesBefore == 0 ? 0 : passesBefore - 1;
        EXPECT_TRUE(tray.waitForMessages(passes));
        EXPECT_EQ(passes, tray.takeReceived().size()) << "no pass after the cancel";
    }
}

TEST_F(CardDetectionTaskTest, LeavesNoThreadFileOrSocketBehind)
{
    // The first probe starts what lives as long as the process (POCO's own
    // threads, logging), so that the count below sees only the task's.
    {
        cardsim::TemporaryDrive warmUp('Z');
        mRunner.start();
        mRunner.pass();
        mRunner.stop();
    }
    const testing_threads::NewThreads threads;
    {
        TrayStandIn tray;
        cardsim::Card& v4 = mMedia.card(Generation::V4, 'E');
        cardsim::Card& v2 = mMedia.card(Generation::V2, 'F');
        mMedia.v1Card('G');
        mMedia.plain('H');
        DetectionRunner runner(mClock);
        runner.start();
        runner.pass();
        mReader->connect(ActiveCardState::instance().getReaderConfig());
        v4.pull();
        v2.pull();
        runner.pass();
        EXPECT_EQ(6, ActiveCardState::instance().getDriveIndex());
        runner.stop();
        EXPECT_FALSE(v4.exchangeDirectoryExists() || v2.exchangeDirectoryExists());
        // The internal reader keeps the reader of a card that left until the
        // next connect; its engine's threads go with it.
        mReader->closeConnection();
    }
    EXPECT_EQ(0u, mMedia.entriesLeft());
    EXPECT_EQ(0u, threads.waitForCount(0));
    EXPECT_TRUE(mPipes.boundSockets().empty());
}

// A card on a volume that cannot take the exchange file at first: read-only,
// access denied, too full for the file or for its first block, or the file
// held by another program. Its probe never reached the card, so the drive
// is no non-card: it is probed again on its schedule (passes 1, 2, 4, 8)
// while the drive stays, with one Warning for the medium, and the card is
// served from the first probe after the volume takes the file. A medium
// without a card loses its schedule at that probe: it is a non-card from
// then on and never probed again. When only another generation's exchange
// file cannot be made (a plain file stands where that generation's folder
// goes, or the volume refuses that folder alone), the card's own generation
// finds it on the first pass and the drive is never probed again. A
// writable plain medium beside it is probed once. Nothing of the probes
// stays on either, and a file that is not the probes' own stays as it was.
TEST_F(CardDetectionTaskTest, FindsACardWhoseVolumeCouldNotTakeTheExchangeFileAtFirst)
{
    using Refusal = RefusingMedium::Refusal;
    TrayStandIn tray;
    cardsim::TemporaryDrive& plain = mMedia.plain('G');
    const auto plainMedium = std::make_shared<RefusingMedium>(plain.hostRoot(), nullptr);
    platform::setMediumHook(plain.hostRoot(), plainMedium);
    const std::string notOpened = "SdxFile could not be openend";
    const std::string notPrepared =
        "SdxFile could not be prepared ('write error ([Win32LastError: 112 (0x70)] 'The disk has not enough "
        "space left.')')";
    const auto failureLine = [](const char* generation, const std::string& cause) {
        return std::string("probing ") + generation + " ks-Card in device F failed ('" + cause
               + "') -> probing again later";
    };
    constexpr std::size_t REFUSING_PASSES = 5;   // probed on passes 1, 2 and 4
    constexpr std::size_t LAST_PROBE = 8;        // the next probe after 4
    constexpr std::size_t PASSES = LAST_PROBE + 2;
    const std::vector<std::size_t> retried = {1, 2, 4, LAST_PROBE};
    const struct
    {
        const char* name;
        std::optional<Generation> card;   // nullopt for a medium without a card
        Refusal refusal;
        DWORD error;
        const char* refusedPrefix;   // "" for every file of the volume
        bool heldByAnotherProgram;
        const char* plainFile;       // a file of someone else's at the root, or nullptr
        std::string failure;         // empty: classified on the first pass
        std::vector<std::size_t> probedOn;
    } cases[] = {
        {"read-only volume, V4 card", Generation::V4, Refusal::CREATE, ERROR_WRITE_PROTECT, "", false, nullptr,
         failureLine("V1", notOpened), retried},
        {"access denied, V1 card", Generation::V1, Refusal::CREATE, ERROR_ACCESS_DENIED, "", false, nullptr,
         failureLine("V1", notOpened), retried},
        {"no room for the file, V2 card", Generation::V2, Refusal::CREATE, ERROR_DISK_FULL, "", false, nullptr,
         failureLine("V1", notOpened), retried},
        {"no room for the file's first block, V4 card", Generation::V4, Refusal::GROW, ERROR_DISK_FULL, "", false,
         nullptr, failureLine("V1", notPrepared), retried},
        {"no room for the file's first block, V1 card", Generation::V1, Refusal::GROW, ERROR_DISK_FULL, "", false,
         nullptr, failureLine("V1", notPrepared), retried},
        {"the exchange file held by another program, V4 card", Generation::V4, Refusal::NONE, ERROR_SUCCESS, "",
         true, nullptr, failureLine("V4", notOpened), retried},
        {"read-only volume, no card", std::nullopt, Refusal::CREATE, ERROR_WRITE_PROTECT, "", false, nullptr,
         failureLine("V1", notOpened), retried},
        {"a plain file .sdxV1 at the root, V4 card", Generation::V4, Refusal::NONE, ERROR_SUCCESS, "", false,
         ".sdxV1", "", {1}},
        {"a plain file .sdxV1 at the root, V2 card", Generation::V2, Refusal::NONE, ERROR_SUCCESS, "", false,
         ".sdxV1", "", {1}},
        {"a plain file .sdxV2 at the root, V4 card", Generation::V4, Refusal::NONE, ERROR_SUCCESS, "", false,
         ".sdxV2", "", {1}},
        {"V1's exchange file refused by the volume, V4 card", Generation::V4, Refusal::CREATE, ERROR_ACCESS_DENIED,
         ".sdxV1/", false, nullptr, "", {1}},
    };

    mRunner.start();
    bool firstCase = true;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const bool classifiedAtOnce = c.failure.empty();
        const Media::Inserted medium = c.card ? mMedia.insert(*c.card, 'F')
                                              : Media::Inserted{mMedia.plain('F').hostRoot(), nullptr, ""};
        const auto refusing = std::make_shared<RefusingMedium>(medium.hostRoot, medium.firmware);
        refusing->refuse(c.refusal, c.error, c.refusedPrefix);
        platform::setMediumHook(medium.hostRoot, refusing);
        HANDLE held = INVALID_HANDLE_VALUE;
        const std::size_t plainOpens = plainMedium->opens();

        // The row's checks; an ASSERT ends this row alone, and the row is
        // cleared away below for the next one either way.
        [&] {
            if (c.heldByAnotherProgram)
            {
                Poco::File(medium.hostRoot + "/.sdxV4").createDirectories();
                held = CreateFileA("F:\\.sdxV4\\.ksmstrxV4.sdx", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
                ASSERT_NE(INVALID_HANDLE_VALUE, held);
            }
            const std::string someoneElses = "not the card's";
            if (c.plainFile)
                filetest::writeHostFile(medium.hostRoot + "/" + c.plainFile, someoneElses);
            mCapture.clear();

            std::vector<std::size_t> probedOn;
            for (std::size_t pass = 1; pass <= PASSES; ++pass)
            {
                if (pass == REFUSING_PASSES + 1)
                {
                    refusing->allow();
                    if (held != INVALID_HANDLE_VALUE)
                        CloseHandle(held);
                    held = INVALID_HANDLE_VALUE;
                }
                const std::size_t opens = refusing->opens();
                mRunner.pass();
                ASSERT_TRUE(tray.waitForMessages(1)) << "pass " << pass;
                if (refusing->opens() != opens)
                    probedOn.push_back(pass);
                const bool found = c.card && (classifiedAtOnce || pass >= LAST_PROBE);
                EXPECT_EQ(std::vector<Received>{found ? message(0x20, 5) : message(0, NONE)}, tray.takeReceived())
                    << "pass " << pass;
                expectRecord(found ? 5 : NONE, medium.generation);
                // The other program's file stays until the probe that finds the
                // card has used it.
                EXPECT_EQ((c.heldByAnotherProgram && !found) || c.plainFile ? 1u : 0u, mMedia.entriesLeft())
                    << "a probe left files behind on pass " << pass;
            }
            EXPECT_EQ(c.probedOn, probedOn);
            if (c.plainFile)
                EXPECT_EQ(someoneElses, filetest::readHostFile(medium.hostRoot + "/" + c.plainFile));
            else
                EXPECT_LT(0u, refusing->refusals() + (c.heldByAnotherProgram ? 1 : 0));
            if (firstCase)
                EXPECT_LT(plainOpens, plainMedium->opens()) << "the plain medium was not probed";
            else
                EXPECT_EQ(plainOpens, plainMedium->opens()) << "the plain medium was probed again";

            std::vector<std::string> linesOfF;
            for (const std::string& text : taskTexts())
                if (text.find("device F") != std::string::npos || text == "set active ks-Card to F")
                    linesOfF.push_back(text);
            std::vector<std::string> expectedLines;
            if (!classifiedAtOnce)
                expectedLines = {c.failure, "probing ks-Card in device F succeeded after 3 failures"};
            if (c.card)
                expectedLines.insert(expectedLines.end(),
                                     {"ks-Card inserted into device F", "set active ks-Card to F"});
            EXPECT_EQ(expectedLines, linesOfF);
            const auto lines = mCapture.lines();
            const auto warnings = [&](const std::string& text) {
                return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                    return line.find(text) != std::string::npos && line.find(", Warning") != std::string::npos;
                });
            };
            if (classifiedAtOnce)
                EXPECT_EQ(0, warnings("device F")) << "no Warning for a card found at once";
            else
                EXPECT_EQ(1, warnings(c.failure)) << "one Warning for the medium";
            EXPECT_EQ(0u, countTexts("device G"));
            EXPECT_EQ(0u, countTexts("within card detection task"));
        }();
        firstCase = false;

        if (held != INVALID_HANDLE_VALUE)
            CloseHandle(held);
        platform::setMediumHook(medium.hostRoot, medium.firmware);
        // A card that goes gets a message of its own before the pass's.
        const std::size_t unplugMessages = ActiveCardState::instance().isSet() ? 2 : 1;
        mMedia.unplug('F');
        mRunner.pass();
        EXPECT_TRUE(tray.waitForMessages(unplugMessages));
        tray.takeReceived();
    }
    EXPECT_EQ(0u, entriesBelow(plain.hostRoot()));
    platform::setMediumHook(plain.hostRoot(), nullptr);
}
