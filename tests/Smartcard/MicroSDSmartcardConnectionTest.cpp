// Connections and transactions over a real V4 engine and exchange file,
// with the simulated card behind the medium hook.

#include <Smartcard/MicroSDSmartcardConnectionImpl.h>
#include <Smartcard/MicroSDSmartcardConnectionTransactionImpl.h>
#include <Smartcard/MicroSDV4Engine.h>
#include <Smartcard/SmartcardException.h>

#include <cardsim/Card.h>

#include <platform/testing/ManualClock.h>

#include "support/ExpectThrow.h"
#include "support/LogCapture.h"

#include <Poco/Event.h>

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

namespace {

const std::chrono::seconds CAP(10);

ByteString bytes(const Bytes& b)
{
    return ByteString(b.begin(), b.end());
}

CommandApdu apdu(const Bytes& b)
{
    return CommandApdu(bytes(b));
}

CommandApdu selectApplication()
{
    Bytes select{0x00, 0xA4, 0x04, 0x00,
                 static_cast<std::uint8_t>(cardsim::Iso7816Chip::defaultAid().size())};
    const Bytes aid = cardsim::Iso7816Chip::defaultAid();
    select.insert(select.end(), aid.begin(), aid.end());
    return apdu(select);
}

Bytes bytesOf(const CommandApdu& command)
{
    const ByteString serial = command.serialize();
    return Bytes(serial.begin(), serial.end());
}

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
    Card mCard{cardsim::Generation::V4, 'E'};
    std::shared_ptr<MicroSDEngine> mEngine = std::make_shared<MicroSDV4Engine>(mCard.basePath());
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
    Poco::Event otherStarted;
    auto other = std::async(std::launch::async, [&] {
        otherStarted.set();
        return mConnection->transceive(apdu(OTHER_COMMAND)).serialize();
    });
    ASSERT_TRUE(otherStarted.tryWait(10000));

    // The owner's exchanges, through the transaction and the connection alike.
    transaction->transceive(apdu(OWNER_COMMAND));
    mConnection->transceive(apdu(OWNER_COMMAND));
    auto third = mConnection->getTransaction();   // the engine lock is recursive
    third->close();
    EXPECT_EQ(std::future_status::timeout, other.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(0u, mCard.count(OTHER_COMMAND));

    transaction->close();
    ASSERT_EQ(std::future_status::ready, other.wait_for(CAP));
    EXPECT_EQ((ByteString{0x6D, 0x00}), other.get());
    EXPECT_EQ(1u, mCard.count(OTHER_COMMAND));
}

TEST_F(MicroSDSmartcardConnectionTest, OnlyTheOwnerCanCloseATransaction)
{
    auto transaction = mConnection->getTransaction();
    std::async(std::launch::async, [&] {
        expectThrowWithText<InvalidStateException>([&] { transaction->close(); },
                                                   "transaction is held by another thread");
    }).get();
    EXPECT_FALSE(transaction->isClosed());

    // Still held: another thread's exchange waits for the owner.
    auto other = std::async(std::launch::async, [&] { mConnection->transceive(apdu(OTHER_COMMAND)); });
    transaction->transceive(apdu(OWNER_COMMAND));
    EXPECT_EQ(std::future_status::timeout, other.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(0u, mCard.count(OTHER_COMMAND));
    transaction.reset();   // destroyed on its owner's thread: released
    ASSERT_EQ(std::future_status::ready, other.wait_for(CAP));
    other.get();
    EXPECT_EQ(1u, mCard.count(OTHER_COMMAND));
}

TEST_F(MicroSDSmartcardConnectionTest, ATransactionDestroyedOnAnotherThreadLeavesTheLockToItsOwner)
{
    auto transaction = mConnection->getTransaction();
    LogCapture capture(PRIO_ERROR);
    std::async(std::launch::async, [moved = std::move(transaction)]() mutable {
        EXPECT_NO_THROW(moved.reset());
    }).get();
    EXPECT_TRUE(capture.contains("transaction destroyed on a thread that does not hold it, "
                                 "engine lock left to its owner"));

    // The owner still holds the engine: another thread's exchange waits
    // until the owner lets go of it.
    Poco::Event otherStarted;
    auto other = std::async(std::launch::async, [&] {
        otherStarted.set();
        mConnection->transceive(apdu(OTHER_COMMAND));
    });
    ASSERT_TRUE(otherStarted.tryWait(10000));
    mConnection->transceive(apdu(OWNER_COMMAND));
    EXPECT_EQ(std::future_status::timeout, other.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(0u, mCard.count(OTHER_COMMAND));
    mEngine->unsetTransactionLock();
    ASSERT_EQ(std::future_status::ready, other.wait_for(CAP));
    other.get();
    EXPECT_EQ(1u, mCard.count(OTHER_COMMAND));
}
