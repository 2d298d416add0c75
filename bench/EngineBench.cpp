// APDU round trips through an open V4 engine against the simulated card,
// beside their floor: the same number of raw 4096-byte write-and-read pairs
// through the file layer on the same simulated medium. Run both in one
// invocation and compare their items per second.
//
// Also the check that a V2 card's all-zero block asks to wait, made on every
// poll of a waiting card: the blocks compared in place, beside serializing
// both into byte strings and comparing those.

#include <Smartcard/MicroSDV2Engine.h>
#include <Smartcard/MicroSDV4Engine.h>

#include <cardsim/Card.h>

#include <kestrova/Logger.h>

#include <platform/Win32File.h>

#include <Poco/File.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>

using namespace kestrova;
using namespace kestrova::Smartcard;
using iso7816::CommandApdu;

namespace {

CommandApdu selectApplication()
{
    ByteString select{0x00, 0xA4, 0x04, 0x00,
                      static_cast<Byte>(cardsim::Iso7816Chip::defaultAid().size())};
    for (auto b : cardsim::Iso7816Chip::defaultAid())
        select.push_back(b);
    return CommandApdu(select);
}

/// Asks the default chip for 16 response bytes.
CommandApdu shortRequest()
{
    return CommandApdu(ByteString{0x80, cardsim::Iso7816Chip::INS_ANSWER_LENGTH, 0x00, 0x10});
}

long residentKilobytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * 4;
}

void BM_V4EngineTransceive(benchmark::State& state)
{
    Logger::setLevel(PRIO_WARNING);
    cardsim::Card card(cardsim::Generation::V4, 'E');
    card.keepExchanges(false);
    MicroSDV4Engine engine(card.basePath());
    engine.open();
    engine.transceive(selectApplication());
    const CommandApdu request = shortRequest();
    // Warm up, so that the figure below shows growth, not first use.
    for (int i = 0; i < 1000; ++i)
        engine.transceive(request);
    const long before = residentKilobytes();
    for (auto _ : state)
        benchmark::DoNotOptimize(engine.transceive(request));
    state.counters["rss_growth_kb"] = static_cast<double>(residentKilobytes() - before);
    state.SetItemsProcessed(state.iterations());
    card.clearRecord();
    engine.close();
}

/// The floor: the card's work and the file layer's, without the engine.
void BM_RawBlockWriteRead(benchmark::State& state)
{
    cardsim::Card card(cardsim::Generation::V4, 'E');
    card.keepExchanges(false);
    Poco::File(card.drive().hostPath(".sdxV4")).createDirectories();
    HANDLE file = CreateFileA("E:\\.sdxV4\\.ksmstrxV4.sdx", GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, CREATE_ALWAYS,
                              FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        state.SkipWithError("cannot open the exchange file");
        return;
    }
    // The command block that the engine writes for the same request.
    MicroSDV4Engine::CommandBlock command(shortRequest());
    MicroSDV4Engine::ResponseBlock response;
    // Select once, so the chip answers the request as in the engine run.
    MicroSDV4Engine::CommandBlock select(selectApplication());
    DWORD done = 0;
    WriteFile(file, select.data(0), 4096, &done, nullptr);
    for (auto _ : state)
    {
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        WriteFile(file, command.data(0), 4096, &done, nullptr);
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        ReadFile(file, response.data(0), 4096, &done, nullptr);
        benchmark::DoNotOptimize(response.data(0));
    }
    state.SetItemsProcessed(state.iterations());
    CloseHandle(file);
}

void BM_V2WaitBlockCompareInPlace(benchmark::State& state)
{
    Logger::setLevel(PRIO_WARNING);
    const MicroSDV2Engine::ResponseBlock read;
    const MicroSDV2Engine::ResponseBlock& waiting =
        MicroSDV2Engine::ResponseBlock::GetWaitingTimeExtensionBlock();
    for (auto _ : state)
        benchmark::DoNotOptimize(read == waiting);
    state.SetItemsProcessed(state.iterations());
}

void BM_V2WaitBlockCompareSerialized(benchmark::State& state)
{
    Logger::setLevel(PRIO_WARNING);
    const MicroSDV2Engine::ResponseBlock read;
    const MicroSDV2Engine::ResponseBlock& waiting =
        MicroSDV2Engine::ResponseBlock::GetWaitingTimeExtensionBlock();
    for (auto _ : state)
        benchmark::DoNotOptimize(read.serialize() == waiting.serialize());
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_V2WaitBlockCompareInPlace);
BENCHMARK(BM_V2WaitBlockCompareSerialized);
BENCHMARK(BM_RawBlockWriteRead)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_V4EngineTransceive)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Memory over a long run: the resident size must not grow with the count.
BENCHMARK(BM_V4EngineTransceive)->Name("BM_V4EngineTransceive/flat_memory")->Iterations(100000)
    ->Unit(benchmark::kMicrosecond);
