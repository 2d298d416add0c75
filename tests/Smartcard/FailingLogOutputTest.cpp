// Blocks and the T=1 protocol trace their destruction. With every logger at
// Trace and an output that fails (a full disk), that trace line must not
// leave a destructor: it would end the process.

#include <Smartcard/MicroSDV1Engine.h>
#include <Smartcard/MicroSDV2Engine.h>
#include <Smartcard/MicroSDV4Engine.h>
#include <Smartcard/T1Protocol.h>

#include <Foundation/LogManager.h>

#include <kestrova/Logger.h>

#include "support/LogCapture.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace kestrova;
using namespace kestrova::Smartcard;
using iso7816::CommandApdu;

namespace {

class FailingChannel : public Poco::Channel
{
public:
    bool failing = false;
    void log(const Poco::Message&) override
    {
        if (failing)
            throw Poco::WriteFileException("disk full");
    }
};

/// A protocol whose transport is never used here.
class IdleProtocol : public iso7816::T1Protocol
{
protected:
    iso7816::ResponseT1Tpdu receiveT1Tpdu(Poco::SharedPtr<Timeout>) override
    {
        throw IOException("idle");
    }
    void transmitT1Tpdu(const iso7816::CommandT1Tpdu&) override { throw IOException("idle"); }
    iso7816::Atr transceiveT1Reset() override { throw IOException("idle"); }
};

template <class T, class... Args>
std::function<std::shared_ptr<void>()> maker(Args... args)
{
    return [=] { return std::make_shared<T>(args...); };
}

} // namespace

TEST(FailingLogOutputTest, DestructorsOfBlocksAndProtocolSurviveIt)
{
    const CommandApdu getStatus(ByteString{0x20, 0x13, 0x00, 0x80, 0x00});
    const ByteString t1Block{0x00, 0x00, 0x00, 0x00};
    const BitField<Byte> nad{Byte{0x00}};
    const struct
    {
        const char* name;
        std::function<std::shared_ptr<void>()> make;
    } cases[] = {
        {"V4 command block", maker<MicroSDV4Engine::CommandBlock>(getStatus)},
        {"V4 response block", maker<MicroSDV4Engine::ResponseBlock>()},
        {"V2 command block", maker<MicroSDV2Engine::CommandBlock>(getStatus)},
        {"V2 response block", maker<MicroSDV2Engine::ResponseBlock>()},
        {"V1 sector", maker<MicroSDV1Engine::CommBlock>()},
        {"V1 transmit sector", maker<MicroSDV1Engine::TransmitCommBlock>(t1Block, 8u)},
        {"V1 receive sector", maker<MicroSDV1Engine::ReceiveCommBlock>()},
        {"T=1 block", maker<iso7816::T1Tpdu>(nad, iso7816::T1Tpdu::Pcb(Byte{0x00}))},
        {"T=1 command block", maker<iso7816::CommandT1Tpdu>(nad, iso7816::T1Tpdu::Pcb(Byte{0x00}))},
        {"T=1 response block", [&] {
             return std::make_shared<iso7816::ResponseT1Tpdu>(t1Block.data(), t1Block.size());
         }},
        {"T=1 protocol", maker<IdleProtocol>()},
    };

    LoggingStateGuard logging;   // also removes the failing output again
    Poco::AutoPtr<FailingChannel> output(new FailingChannel());
    Logger::setLevel(PRIO_TRACE);
    Logger::Impl::Manager::instance()->splitter()->addChannel(output);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        output->failing = false;
        std::shared_ptr<void> object = c.make();
        output->failing = true;
        EXPECT_NO_THROW(object.reset());
    }
    Logger::setChannels(LogChannels::NONE);
}
