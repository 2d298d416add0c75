// Connections and transactions over a real V4 engine and exchange file,
// with the simulated card behind the medium hook.

#include <Smartcard/MicroSDSmartcardConnectionImpl.h>
#include <Smartcard/MicroSDSmartcardConnectionTransactionImpl.h>
#include <Smartcard/MicroSDV1Engine.h>
#include <Smartcard/MicroSDV4Engine.h>
#include <Smartcard/SmartcardException.h>

#include <cardsim/Card.h>
#include <cardsim/V1Card.h>

#include <platform/Win32Time.h>
#include <platform/testing/ManualClock.h>

#include "Foundation/ThreadGuards.h"
#include "WatchedEngine.h"
#include "support/ChipCommands.h"
#include "support/ExpectThrow.h"
#include "support/HoldingSleeper.h"
#include "support/LogCapture.h"
#include "support/StillWallClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <vector>

using namespace kestrova;
using namespace kestrova::Smartcard;
using iso7816::CommandApdu;
using cardsim::Bytes;
using cardsim::Card;
using cardsim::Script;
using Connection = SmartcardReader::SmartcardConnection;
using chip_commands::apdu;
using chip_commands::bytesOf;
using chip_commands::selectApplication;

namespace {

const std::chrono::seconds CAP(10);

// Instructions the chip does not know: it answers 6D00, and the card's
// record tells the threads' commands apart.
const Bytes OWNER_COMMAND{0x00, 0x11, 0x00, 0x00};
const Bytes OTHER_COMMAND{0x00, 0x22, 0x00, 0x00};

Script failing(Script::Reply reply, std::uint8_t ins)
{
    Script script;
    script.reply = reply;
    script.applies = Script::instruction(0x20, ins);
    script.times = 1;
    return script;
}

} // namespace

// A V4 card with a connection open on it; the test shares the engine, as
// the reader that made the connection does.
class MicroSDSmartcardConnectionTest : public ::testing::Test
{
protected:
    platform::testing::ManualClock mClock;
    StillWallClock mStillWallClock;   // the engine's standby detector
    Card mCard{cardsim::Generation::V4, 'E'};
    std::shared_ptr<enginetest::Watched<MicroSDV4Engine>> mEngine =
        std::make_shared<enginetest::Watched<MicroSDV4Engine>>(mCard.basePath());
    std::shared_ptr<Connection> mConnection = std::make_shared<MicroSDSmartcardConnectionImpl>(mEngine);

    /// The commands that the call made the card take.
    std::vector<Bytes> commandsOf(const std::function<void()>& call)
    {
        mCard.clearRecord();
        call();
        return mCard.commands();
    }
};

TEST_F(MicroSDSmartcardConnectionTest, EachCallMakesItsOwnCardExchanges)
{
    EXPECT_TRUE(mCard.exchangeFileExists());
    EXPECT_EQ(std::vector<Bytes>{Card::GET_STATUS}, commandsOf([&] { EXPECT_FALSE(mConnection->isClosed()); }));
    EXPECT_EQ((std::vector<Bytes>{Card::GET_STATUS, Card::REQUEST_ICC}),
              commandsOf([&] { mConnection->reset(); }));
    // No probe before an APDU.
    EXPECT_EQ(std::vector<Bytes>{bytesOf(selectApplication())},
              commandsOf([&] { mConnection->transceive(selectApplication()); }));
    EXPECT_EQ(std::vector<Bytes>{OWNER_COMMAND}, commandsOf([&] {
                  auto transaction = mConnection->getTransaction();
                  EXPECT_EQ((ByteString{0x6D, 0x00}),
                            transaction->transceive(apdu(OWNER_COMMAND)).serialize());
                  transaction->close();
                  EXPECT_TRUE(transaction->isClosed());
                  expectThrowWithText<InvalidStateException>(
                      [&] { transaction->transceive(apdu(OWNER_COMMAND)); }, "transaction already closed");
              }));
    expectThrowWithText<NotImplementedException>([&] { mConnection->getSmartcardStatus(); }, "not implemented");

    EXPECT_EQ(std::vector<Bytes>{Card::EJECT_ICC}, commandsOf([&] { mConnection->close(); }));
    EXPECT_FALSE(mCard.exchangeDirectoryExists());
    EXPECT_TRUE(mEngine->isClosed());
    // Closed: harmless calls stay away from the card, the others are refused.
    EXPECT_TRUE(commandsOf([&] {
                    mConnection->close();
                    EXPECT_TRUE(mConnection->isClosed());
                    const std::function<void()> refused[] = {
                        [&] { mConnection->reset(); },
                        [&] { mConnection->transceive(selectApplication()); },
                        [&] { mConnection->getTransaction(); },
                    };
                    for (const auto& call : refused)
                        expectThrowWithText<InvalidStateException>(call, "connection already closed");
                }).empty());
}

TEST_F(MicroSDSmartcardConnectionTest, NoConnectionWithoutAnEngineOrAnAnsweringCard)
{
    mConnection.reset();
    Script plain;
    plain.reply = Script::Reply::NONE;
    mCard.setScript(plain);
    expectThrowWithText<SmartcardAbsentExcepion>(
        [&] { MicroSDSmartcardConnectionImpl{mEngine}; },
        "identifying card failed ('command block not processed')");
    EXPECT_FALSE(mCard.exchangeDirectoryExists());
    EXPECT_TRUE(mEngine->isClosed());

    expectThrowWithText<InternalErrorException>([] { MicroSDSmartcardConnectionImpl{nullptr}; },
                                                "micro sd engine is null");
    expectThrowWithText<InternalErrorException>([] { MicroSDSmartcardConnectionTransactionImpl{nullptr}; },
                                                "micro sd engine is null");
}

TEST_F(MicroSDSmartcardConnectionTest, ACardThatNoLongerAnswersClosesTheConnection)
{
    Script plain;
    plain.reply = Script::Reply::NONE;
    mCard.setScript(plain);
    EXPECT_TRUE(mConnection->isClosed());
    EXPECT_TRUE(mEngine->isClosed());
    EXPECT_FALSE(mCard.exchangeDirectoryExists());
    expectThrowWithText<InvalidStateException>([&] { mConnection->reset(); }, "connection already closed");
}

TEST_F(MicroSDSmartcardConnectionTest, AnotherIdentificationFailureLeavesItOpen)
{
    mCard.setScript(failing(Script::Reply::OVERSIZED_LENGTH, 0x13));
    expectThrowWithText<InvalidDataException>([&] { mConnection->isClosed(); },
                                              "apdu length exceeds max payload size");
    EXPECT_TRUE(mCard.exchangeFileExists());
    EXPECT_FALSE(mConnection->isClosed());
}

TEST_F(MicroSDSmartcardConnectionTest, AVanishedExchangeFileDropsTheEngineWithoutClosingIt)
{
    mCard.pull();
    mCard.reinsert();
    EXPECT_TRUE(commandsOf([&] { EXPECT_TRUE(mConnection->isClosed()); }).empty());
    expectThrowWithText<InvalidStateException>([&] { mConnection->transceive(selectApplication()); },
                                               "connection already closed");
    // The engine itself is fine: a new connection opens it afresh.
    MicroSDSmartcardConnectionImpl again(mEngine);
    EXPECT_FALSE(again.isClosed());
}

TEST_F(MicroSDSmartcardConnectionTest, DestroyingItNeverThrows)
{
    // An unreadable answer to EJECT ICC makes the engine's close fail.
    mCard.setScript(failing(Script::Reply::OVERSIZED_LENGTH, 0x15));
    LogCapture capture(PRIO_ERROR);
    EXPECT_NO_THROW(mConnection.reset());
    EXPECT_TRUE(capture.contains("closing connection failed (apdu length exceeds max payload size)"));
}

TEST_F(MicroSDSmartcardConnectionTest, ATransactionHoldsOffOtherThreadsButNotItsOwner)
{
    auto transaction = mConnection->getTransaction();
    auto other = std::async(std::launch::async,
                            [&] { return mConnection->transceive(apdu(OTHER_COMMAND)).serialize(); });
    ASSERT_TRUE(mEngine->waitForLockWaiters(1));

    // The owner's exchanges, through the transaction and the connection alike.
    transaction->transceive(apdu(OWNER_COMMAND));
    mConnection->transceive(apdu(OWNER_COMMAND));
    auto nested = mConnection->getTransaction();
    nested->close();
    EXPECT_EQ(std::future_status::timeout, other.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(0u, mCard.count(OTHER_COMMAND));
    EXPECT_EQ(2u, mCard.count(OWNER_COMMAND));

    transaction->close();
    ASSERT_EQ(std::future_status::ready, other.wait_for(CAP));
    EXPECT_EQ((ByteString{0x6D, 0x00}), other.get());
    EXPECT_EQ(1u, mCard.count(OTHER_COMMAND));
}

TEST_F(MicroSDSmartcardConnectionTest, ATransactionReleasedOnAnyThreadLeavesTheEngineUsable)
{
    const struct
    {
        const char* name;
        std::function<void(std::shared_ptr<Connection::Transaction>&)> release;
    } cases[] = {
        {"closed", [](auto& transaction) { transaction->close(); }},
        {"destroyed", [](auto& transaction) { transaction.reset(); }},
        {"closed twice at once", [](auto& transaction) {
             auto second = std::async(std::launch::async, [&] { transaction->close(); });
             transaction->close();
             second.get();
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (mConnection->isClosed())
            mConnection = std::make_shared<MicroSDSmartcardConnectionImpl>(mEngine);
        mCard.clearRecord();
        // Opened on thread A, which ends while the transaction stays open.
        std::shared_ptr<Connection::Transaction> transaction =
            std::async(std::launch::async, [&] { return mConnection->getTransaction(); }).get();
        // Thread C waits for it.
        auto c3 = std::async(std::launch::async,
                             [&] { return mConnection->transceive(apdu(OTHER_COMMAND)).serialize(); });
        ASSERT_TRUE(mEngine->waitForLockWaiters(1));

        // Released on thread B: C's exchange goes through.
        LogCapture capture(PRIO_ERROR);
        std::async(std::launch::async, [&] { c.release(transaction); }).get();
        ASSERT_EQ(std::future_status::ready, c3.wait_for(CAP));
        EXPECT_EQ((ByteString{0x6D, 0x00}), c3.get());
        EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
        if (transaction)
        {
            EXPECT_TRUE(transaction->isClosed());
            transaction.reset();   // nothing left to give back
        }

        // And the engine is free for everyone: a close from thread D ends.
        auto d = std::async(std::launch::async, [&] { mConnection->close(); });
        ASSERT_EQ(std::future_status::ready, d.wait_for(CAP));
        d.get();
        EXPECT_EQ((std::vector<Bytes>{OTHER_COMMAND, Card::EJECT_ICC}), mCard.commands());
        EXPECT_FALSE(mCard.exchangeDirectoryExists());
    }
}

TEST_F(MicroSDSmartcardConnectionTest, ClosingWaitsForAnotherThreadsTransaction)
{
    auto transaction = mConnection->getTransaction();
    auto closing = std::async(std::launch::async, [&] { mConnection->close(); });
    ASSERT_TRUE(mEngine->waitForLockWaiters(1));
    EXPECT_TRUE(mCard.exchangeFileExists());
    transaction->transceive(apdu(OWNER_COMMAND));

    transaction->close();
    ASSERT_EQ(std::future_status::ready, closing.wait_for(CAP));
    closing.get();
    EXPECT_FALSE(mCard.exchangeDirectoryExists());
    EXPECT_EQ(1u, mCard.count(OWNER_COMMAND));
}

// A V1 card, whose engine sends nothing to the card on close: without the
// engine lock, a close would delete the exchange file under an exchange.
TEST(MicroSDV1ConnectionTest, ClosingWaitsForAnExchangeOnAnotherThread)
{
    const StillWallClock stillWallClock;   // the engine's standby detector
    cardsim::V1Card card('E');
    auto engine = std::make_shared<enginetest::Watched<MicroSDV1Engine>>(card.basePath());
    auto connection = std::make_shared<MicroSDSmartcardConnectionImpl>(engine);
    cardsim::V1Script slow;
    slow.notReadyReads = 1;
    card.setScript(slow);

    HoldingSleeper gate;
    auto exchange = std::async(std::launch::async, [&] {
        platform::setThreadSleeper(&gate);
        const ByteString answer = connection->transceive(selectApplication()).serialize();
        platform::setThreadSleeper(nullptr);
        return answer;
    });
    // Inside the exchange: the card has no answer ready, the engine waits.
    ASSERT_TRUE(gate.waitForRequests(1));
    auto closing = std::async(std::launch::async, [&] { connection->close(); });
    // Opened on every way out, so that a failed check cannot leave the
    // exchange's thread blocked for good.
    testing_threads::AtExit openGate([&gate] { gate.open(); });
    ASSERT_TRUE(engine->waitForLockWaiters(1));
    EXPECT_TRUE(card.exchangeFileExists());

    gate.open();
    ASSERT_EQ(std::future_status::ready, exchange.wait_for(CAP));
    EXPECT_EQ((ByteString{0x90, 0x00}), exchange.get());
    ASSERT_EQ(std::future_status::ready, closing.wait_for(CAP));
    closing.get();
    EXPECT_FALSE(card.exchangeDirectoryExists());
    EXPECT_TRUE(connection->isClosed());
}
