// IOCTL_SMARTCARD_TRANSMIT of a short APDU through the framework's I/O
// control path (queue dispatch, the reader device, the internal reader) to a
// simulated V4 card, beside the V4 engine's transceive of the same APDU on
// the same simulated medium. Run them in one invocation and compare their
// times: a TRANSMIT costs four card exchanges (three presence probes and the
// APDU), so about four engine transceives plus the driver's own work. The
// internal reader's presence test and transceive, measured beside them, split
// the TRANSMIT into the reader's part and the driver's own.

#include "ksPCSC/ReaderDriverEntry.h"
#include "support/ChipCommands.h"
#include "support/IoControlInput.h"

#include <ActiveCardState.h>
#include <InternalReader.h>

#include <Smartcard/MicroSDSmartcardReader.h>
#include <Smartcard/MicroSDV4Engine.h>

#include <cardsim/Card.h>

#include <host/DriverHost.h>

#include <kestrova/Logger.h>

#include <platform/SmartcardIoctl.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace kestrova;
using namespace kestrova::Smartcard;

namespace {

using chip_commands::apdu;
using chip_commands::selectApplicationBytes;
using io_control_input::transmitInput;

/// Asks the default chip for 16 response bytes.
const cardsim::Bytes SHORT_REQUEST = chip_commands::answerBytes(16);

void BM_V4EngineTransceiveShortApdu(benchmark::State& state)
{
    Logger::setLevel(PRIO_WARNING);
    cardsim::Card card(cardsim::Generation::V4, 'E');
    card.keepExchanges(false);
    MicroSDV4Engine engine(card.basePath());
    engine.open();
    engine.transceive(apdu(selectApplicationBytes()));
    const iso7816::CommandApdu request = apdu(SHORT_REQUEST);
    for (auto _ : state)
        benchmark::DoNotOptimize(engine.transceive(request));
    state.SetItemsProcessed(state.iterations());
    engine.close();
}

/// The internal reader connected to the card, for its own two calls.
void runInternalReader(benchmark::State& state, bool transceive)
{
    using namespace kestrova::windows::pcsc;
    Logger::setLevel(PRIO_WARNING);
    cardsim::Card card(cardsim::Generation::V4, 'E');
    card.keepExchanges(false);
    InternalReader* reader = InternalReader::instance();
    reader->connect(std::make_shared<MicroSDSmartcardReader::MicroSDV4ReaderConfig>(card.basePath()));
    reader->transceive(apdu(selectApplicationBytes()));
    const iso7816::CommandApdu request = apdu(SHORT_REQUEST);
    for (auto _ : state)
    {
        if (transceive)
            benchmark::DoNotOptimize(reader->transceive(request));
        else
            benchmark::DoNotOptimize(reader->isConnected());
    }
    state.SetItemsProcessed(state.iterations());
    reader->closeConnection();
}

/// One identification exchange.
void BM_InternalReaderIsConnected(benchmark::State& state)
{
    runInternalReader(state, false);
}

/// Two identification exchanges and the APDU.
void BM_InternalReaderTransceiveShortApdu(benchmark::State& state)
{
    runInternalReader(state, true);
}

void BM_DeviceTransmitShortApdu(benchmark::State& state)
{
    using namespace kestrova::windows::pcsc;
    using platform::umdf::FrameworkIoRequest;
    Logger::setLevel(PRIO_WARNING);
    cardsim::Card card(cardsim::Generation::V4, 'E');
    card.keepExchanges(false);
    ActiveCardState::instance().set(
        4, std::make_shared<MicroSDSmartcardReader::MicroSDV4ReaderConfig>(card.basePath()));

    platform::host::DriverHost host(reader_device_testing::testReaderDriverHostOptions());
    host.start();
    {
        const auto queue = host.device()->defaultQueue();
        // The requests' own framework: the queue takes requests of any.
        const auto framework = platform::umdf::Framework::create();
        const auto send = [&](ULONG code, const std::vector<BYTE>& input, SIZE_T outputSize) {
            const auto request = framework->make<FrameworkIoRequest>(code, input, outputSize);
            queue->dispatch(*request);
            return request->waitForCompletion(std::chrono::milliseconds(0));
        };
        send(IOCTL_SMARTCARD_POWER, {0x01, 0x00, 0x00, 0x00}, 64);
        send(IOCTL_SMARTCARD_TRANSMIT, transmitInput(selectApplicationBytes()), 64);
        const std::vector<BYTE> input = transmitInput(SHORT_REQUEST);
        for (auto _ : state)
        {
            const auto result = send(IOCTL_SMARTCARD_TRANSMIT, input, 8 + 18);
            if (!result || result->status != S_OK || result->information != 8 + 18)
            {
                state.SkipWithError("TRANSMIT failed");
                break;
            }
        }
        state.SetItemsProcessed(state.iterations());
    }
    host.stop();
    InternalReader::instance()->closeConnection();
    ActiveCardState::instance().clear();
}

} // namespace

BENCHMARK(BM_V4EngineTransceiveShortApdu)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_InternalReaderIsConnected)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_InternalReaderTransceiveShortApdu)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DeviceTransmitShortApdu)->Unit(benchmark::kMicrosecond)->UseRealTime();
