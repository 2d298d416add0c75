// SCardTransmit of a short APDU as an application sends it: through
// pcsc-lite's daemon, the bridge and the reader driver to a V4 card mounted
// through FUSE, beside the V4 engine's transceive of the same APDU on the same
// mounted card, in one run. By design a TRANSMIT costs four card exchanges
// (three presence probes and the APDU): the service and the driver together
// should add no more than that, plus 10 %, to one transceive.
//
// The daemon runs in the pcscd tests' sandbox, a mount namespace of this
// process's own; where it cannot be made (no root, no FUSE, no pcscd) the
// two benchmarks report why and measure nothing.

#include "PcscClient.h"
#include "PcscdSandbox.h"

#include "ksPCSC/ReaderDriverEntry.h"
#include "support/ChipCommands.h"

#include <ActiveCardState.h>
#include <InternalReader.h>

#include <Smartcard/MicroSDSmartcardReader.h>
#include <Smartcard/MicroSDV4Engine.h>

#include <kestrova/Logger.h>

#include <host/DriverHost.h>

#include <pcscbridge/ReaderChannel.h>

#include <platform/Drives.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

using namespace kestrova;
using namespace kestrova::Smartcard;

namespace {

const pcscd_testing::Bytes SELECT = chip_commands::selectApplicationBytes();
/// Asks the simulated chip for 16 response bytes.
const pcscd_testing::Bytes SHORT_REQUEST = chip_commands::answerBytes(16);

/// One sandbox with one card for the whole run; the daemon runs only while
/// its benchmark does, so that the engine has the card to itself.
class Bench
{
public:
    static Bench& instance()
    {
        static Bench bench;
        return bench;
    }

    /// Null when the sandbox cannot be made here; why() says why.
    pcscd_testing::PcscdSandbox* sandbox() { return mSandbox.get(); }
    const std::string& why() const { return mWhy; }

    /// The mounted card as drive E: of this process, with the daemon
    /// stopped so that the benchmark has the card to itself (SIGINT: the
    /// driver lets the card go). False, with the benchmark skipped, where
    /// there is no sandbox.
    bool cardAsDriveE(benchmark::State& state)
    {
        if (!mSandbox)
        {
            state.SkipWithError(mWhy.c_str());
            return false;
        }
        mSandbox->stopPcscd(2);
        Logger::setLevel(PRIO_WARNING);
        platform::Drive drive;
        drive.root = mSandbox->cardPath();
        drive.type = DRIVE_REMOVABLE;
        drive.volumeName = "KSCARD";
        platform::DriveTable::set('E', drive);
        return true;
    }

private:
    Bench()
    {
        try
        {
            mSandbox = std::make_unique<pcscd_testing::PcscdSandbox>();
            mSandbox->insertCard("V4");
        }
        catch (const std::exception& e)
        {
            mSandbox.reset();
            mWhy = e.what();
        }
    }

    std::unique_ptr<pcscd_testing::PcscdSandbox> mSandbox;
    std::string mWhy;
};

void BM_PcscdEngineTransceiveShortApdu(benchmark::State& state)
{
    if (!Bench::instance().cardAsDriveE(state))
        return;
    {
        MicroSDV4Engine engine("E:\\");
        engine.open();
        engine.transceive(chip_commands::apdu(SELECT));
        const iso7816::CommandApdu request = chip_commands::apdu(SHORT_REQUEST);
        for (auto _ : state)
            benchmark::DoNotOptimize(engine.transceive(request));
        engine.close();
    }
    platform::DriveTable::clear();
    state.SetItemsProcessed(state.iterations());
}

/// One presence probe of the driver's internal reader (an identification
/// exchange) on the mounted card, in this process: a TRANSMIT makes three.
void BM_PcscdInternalReaderIsConnected(benchmark::State& state)
{
    using kestrova::windows::pcsc::InternalReader;
    if (!Bench::instance().cardAsDriveE(state))
        return;
    InternalReader* reader = InternalReader::instance();
    reader->connect(std::make_shared<MicroSDSmartcardReader::MicroSDV4ReaderConfig>("E:\\"));
    for (auto _ : state)
        benchmark::DoNotOptimize(reader->isConnected());
    reader->closeConnection();
    platform::DriveTable::clear();
    state.SetItemsProcessed(state.iterations());
}

/// The bridge's reader channel in this process, with the reader device
/// linked in: a TRANSMIT through the driver host and the driver, without
/// the daemon.
void BM_PcscdChannelTransmitShortApdu(benchmark::State& state)
{
    using kestrova::windows::pcsc::ActiveCardState;
    using kestrova::windows::pcsc::InternalReader;
    using platform::pcscbridge::ReaderChannel;
    if (!Bench::instance().cardAsDriveE(state))
        return;
    ActiveCardState::instance().set(4, std::make_shared<MicroSDSmartcardReader::MicroSDV4ReaderConfig>("E:\\"));
    {
        const auto channel = ReaderChannel::start(reader_device_testing::testReaderDriverHostOptions());
        std::vector<std::uint8_t> bytes;
        channel->power(ReaderChannel::PowerAction::Up, 33, bytes);
        channel->transmit(1, SELECT.data(), SELECT.size(), 258, bytes);
        for (auto _ : state)
            channel->transmit(1, SHORT_REQUEST.data(), SHORT_REQUEST.size(), 258, bytes);
        channel->close();
    }
    ActiveCardState::instance().clear();
    InternalReader::instance()->closeConnection();
    platform::DriveTable::clear();
    state.SetItemsProcessed(state.iterations());
}

void BM_PcscdSCardTransmitShortApdu(benchmark::State& state)
{
    auto* sandbox = Bench::instance().sandbox();
    if (sandbox == nullptr)
    {
        state.SkipWithError(Bench::instance().why().c_str());
        return;
    }
    try
    {
        sandbox->startPcscd();
    }
    catch (const std::exception& e)
    {
        state.SkipWithError(e.what());
        return;
    }
    {
        pcscd_testing::PcscClient client;
        if (!client.waitForCard(pcscd_testing::READER_NAME, true, pcscd_testing::CAP) ||
            client.connect(pcscd_testing::READER_NAME) != 0)
        {
            state.SkipWithError("the reader shows no card");
            return;
        }
        pcscd_testing::Bytes response;
        client.transmit(SELECT, response);
        for (auto _ : state)
        {
            if (client.transmit(SHORT_REQUEST, response) != 0 || response.size() != 18)
            {
                state.SkipWithError("SCardTransmit failed");
                break;
            }
        }
    }
    sandbox->stopPcscd(2);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_PcscdEngineTransceiveShortApdu)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PcscdInternalReaderIsConnected)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PcscdChannelTransmitShortApdu)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PcscdSCardTransmitShortApdu)->Unit(benchmark::kMicrosecond);
