#include "../../platform/tray/PcscLiteService.h"

#include <platform/WinSCard.h>
#include <platform/Win32Sync.h>

#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <utility>

namespace {

using platform::tray::PcscLiteService;
namespace pcsclite = platform::tray::pcsclite;

TEST(PcscLiteReaderNameTest, FriendlyNameFindsTheReaderWithSlotNumbers)
{
    const std::string name = "kestrova Tessaline 0001 0";
    const struct
    {
        const char* caseName;
        std::vector<std::string> readers;
        std::string expected;
    } cases[] = {
        {"slot numbers", {"Other 00 00", "kestrova Tessaline 0001 0 00 00"}, "kestrova Tessaline 0001 0 00 00"},
        {"the same name", {"kestrova Tessaline 0001 0 00 00", "kestrova Tessaline 0001 0"}, name},
        {"first of two", {"kestrova Tessaline 0001 0 01 00", "kestrova Tessaline 0001 0 02 00"},
         "kestrova Tessaline 0001 0 01 00"},
        {"longer unit is another reader", {"kestrova Tessaline 0001 01 00 00"}, name},
        {"words after the name", {"kestrova Tessaline 0001 0 reader 00"}, name},
        {"no readers", {}, name},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.caseName);
        EXPECT_EQ(c.expected, PcscLiteService::resolveReaderName(name, c.readers));
    }
}

TEST(PcscLiteServiceTest, WithoutTheDaemonThereIsNoService)
{
    // A socket that nothing serves: the client library finds no daemon.
    ScopedEnvironment environment;
    environment.set("PCSCLITE_CSOCK_NAME", "/nonexistent/kestrova-test/pcscd.comm");
    SCARDCONTEXT context = 0x1234;
    EXPECT_EQ(SCARD_E_NO_SERVICE, SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context));
    EXPECT_EQ(0u, context);
    EXPECT_EQ(SCARD_E_INVALID_VALUE, SCardEstablishContext(7, nullptr, nullptr, &context));
}

// pcsc-lite's daemon as the service meets it: readers by their full names,
// the whole call refused for a name it does not list, and the notification
// reader whose high word counts the readers. A call that would wait runs the
// next scripted event instead and then looks again; with no event left it
// fails with SCARD_E_NO_SERVICE, so that a wait that should have ended
// cannot hang the test.
class ScriptedDaemon : public pcsclite::Calls
{
public:
    std::map<std::string, std::uint32_t> readers;
    std::vector<std::function<void()>> events;   // one for each wait, in turn
    std::function<void()> afterList;               // once, after the next list
    std::set<std::string> askedFor;

    std::int32_t establishContext(std::uint32_t, pcsclite::Context& context) override
    {
        context = 1;
        return SCARD_S_SUCCESS;
    }
    std::int32_t releaseContext(pcsclite::Context) override { return SCARD_S_SUCCESS; }
    std::int32_t cancel(pcsclite::Context) override { return SCARD_S_SUCCESS; }

    std::int32_t listReaders(pcsclite::Context, std::vector<std::string>& names) override
    {
        names.clear();
        for (const auto& reader : readers)
            names.push_back(reader.first);
        if (afterList)
            std::exchange(afterList, nullptr)();
        return SCARD_S_SUCCESS;
    }

    std::int32_t getStatusChange(pcsclite::Context, std::uint32_t timeout,
                                 std::vector<pcsclite::ReaderState>& states) override
    {
        for (;;)
        {
            bool changed = false;
            for (auto& state : states)
            {
                const bool notification = state.name == pcsclite::PNP_NOTIFICATION;
                std::uint32_t now = static_cast<std::uint32_t>(readers.size()) << 16;
                if (!notification)
                {
                    askedFor.insert(state.name);
                    const auto reader = readers.find(state.name);
                    if (reader == readers.end())
                        return SCARD_E_UNKNOWN_READER;
                    now = reader->second;
                }
                // The notification reader's state is its count alone, also when 0.
                const bool differs = (!notification && state.currentState == SCARD_STATE_UNAWARE) ||
                                     ((state.currentState ^ now) & ~SCARD_STATE_CHANGED) != 0;
                state.eventState = now | (differs ? SCARD_STATE_CHANGED : 0);
                changed = changed || differs;
            }
            if (changed)
                return SCARD_S_SUCCESS;
            if (timeout == 0)
                return SCARD_E_TIMEOUT;
            if (events.empty())
                return SCARD_E_NO_SERVICE;
            const auto event = events.front();
            events.erase(events.begin());
            event();
            if (!changedAfterEvent(states))
                return SCARD_E_TIMEOUT;   // the poll's time passed
        }
    }

private:
    bool changedAfterEvent(const std::vector<pcsclite::ReaderState>& states) const
    {
        for (const auto& state : states)
        {
            if (state.name == pcsclite::PNP_NOTIFICATION)
            {
                if ((state.currentState >> 16) != readers.size())
                    return true;
                continue;
            }
            const auto reader = readers.find(state.name);
            if (reader == readers.end() || ((reader->second ^ state.currentState) & ~SCARD_STATE_CHANGED) != 0)
                return true;
        }
        return false;
    }
};

const std::string LISTED_NAME = "kestrova Tessaline 0001 0 00 00";
const WCHAR FRIENDLY_NAME[] = u"kestrova Tessaline 0001 0";
const auto NOTHING_HAPPENS = [] {};

class PcscLiteServiceStateTest : public ::testing::Test
{
protected:
    // One status call for the driver's reader from the state the caller knows.
    LONG statusFrom(DWORD current, DWORD timeout)
    {
        mState = SCARD_READERSTATEW{};
        mState.szReader = FRIENDLY_NAME;
        mState.dwCurrentState = current;
        mState.cbAtr = 7;
        return mService.getStatusChange(1, timeout, &mState, 1);
    }

    ScriptedDaemon mDaemon;
    PcscLiteService mService{mDaemon};
    SCARD_READERSTATEW mState{};
};

TEST_F(PcscLiteServiceStateTest, ReaderThatTheDaemonDoesNotListIsUnknownNotAFailure)
{
    mDaemon.readers = {{"Other Reader 00 00", SCARD_STATE_EMPTY}};
    ASSERT_EQ(SCARD_S_SUCCESS, statusFrom(SCARD_STATE_UNAWARE, 0));
    EXPECT_EQ(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED, mState.dwEventState);
    EXPECT_EQ(0u, mState.cbAtr);
    // Known to be unknown: no change, also when the caller's state carries
    // the change bit it was given.
    EXPECT_EQ(SCARD_E_TIMEOUT, statusFrom(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED, 0));
    EXPECT_EQ(SCARD_E_TIMEOUT, statusFrom(SCARD_STATE_UNKNOWN, 0));
    // A reader that was known and is not listed now has changed.
    ASSERT_EQ(SCARD_S_SUCCESS, statusFrom(SCARD_STATE_PRESENT, 0));
    EXPECT_EQ(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED, mState.dwEventState);
    EXPECT_EQ(0u, mDaemon.askedFor.count(LISTED_NAME));
    EXPECT_EQ(0u, mDaemon.askedFor.count("kestrova Tessaline 0001 0"));
}

TEST_F(PcscLiteServiceStateTest, WaitFromUnknownGoesOnUntilTheReaderAppears)
{
    bool appeared = false;
    mDaemon.events = {NOTHING_HAPPENS, NOTHING_HAPPENS, [&] {
                          mDaemon.readers[LISTED_NAME] = SCARD_STATE_PRESENT | SCARD_STATE_INUSE;
                          appeared = true;
                      }};
    ASSERT_EQ(SCARD_S_SUCCESS, statusFrom(SCARD_STATE_UNKNOWN, INFINITE));
    EXPECT_TRUE(appeared);
    EXPECT_EQ(SCARD_STATE_PRESENT | SCARD_STATE_INUSE | SCARD_STATE_CHANGED, mState.dwEventState);
}

TEST_F(PcscLiteServiceStateTest, ReaderThatGoesEndsTheWaitAsUnknown)
{
    const struct
    {
        const char* caseName;
        bool goesDuringTheWait; // else between the list and the wait
    } cases[] = {{"during the wait", true}, {"between the list and the wait", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.caseName);
        mDaemon.readers = {{LISTED_NAME, SCARD_STATE_PRESENT}};
        const auto remove = [this] { mDaemon.readers.erase(LISTED_NAME); };
        mDaemon.events.clear();
        mDaemon.afterList = nullptr;
        if (c.goesDuringTheWait)
            mDaemon.events = {NOTHING_HAPPENS, remove};
        else
            mDaemon.afterList = remove;
        ASSERT_EQ(SCARD_S_SUCCESS, statusFrom(SCARD_STATE_PRESENT, INFINITE));
        EXPECT_EQ(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED, mState.dwEventState);
    }
}

// pcsc-lite ends only a wait that is in the daemon when the cancel comes;
// the service's wait is a series of them, and a cancel between two ends it
// all the same.
TEST_F(PcscLiteServiceStateTest, CancelBetweenTwoOfTheDaemonsWaitsEndsTheWait)
{
    mDaemon.readers = {{LISTED_NAME, SCARD_STATE_PRESENT}};
    mDaemon.events = {NOTHING_HAPPENS, [this] { mDaemon.afterList = [this] { mService.cancel(1); }; },
                      NOTHING_HAPPENS};
    EXPECT_EQ(SCARD_E_CANCELLED, statusFrom(SCARD_STATE_PRESENT, INFINITE));
    EXPECT_EQ(1u, mDaemon.events.size());

    // A cancel with no wait running leaves the next wait alone.
    mService.cancel(1);
    mDaemon.events = {[this] { mDaemon.readers[LISTED_NAME] = SCARD_STATE_EMPTY; }};
    ASSERT_EQ(SCARD_S_SUCCESS, statusFrom(SCARD_STATE_PRESENT, INFINITE));
    EXPECT_EQ(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED, mState.dwEventState);
}

} // namespace
