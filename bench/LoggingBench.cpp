// What every traced operation pays when logging is off for it: a trace scope
// and a Debug line on a logger at Information, beside an empty call.

#include <kestrova/FunctionTracer.h>
#include <kestrova/Logger.h>

#include <benchmark/benchmark.h>

namespace {

__attribute__((noinline)) void emptyFunction(int& value)
{
    benchmark::DoNotOptimize(value);
}

__attribute__((noinline)) void tracedFunction(const kestrova::Logger& logger, int& value)
{
    kestrova::FunctionTracer tracer(logger, KS_HERE, "kestrova::Bench::tracedFunction");
    logger.log(KS_HERE, "value checked", kestrova::PRIO_DEBUG);
    benchmark::DoNotOptimize(value);
}

void BM_EmptyCall(benchmark::State& state)
{
    int value = 0;
    for (auto _ : state)
        emptyFunction(value);
}
BENCHMARK(BM_EmptyCall);

void BM_DisabledTraceScopeAndDebugLine(benchmark::State& state)
{
    kestrova::Logger::setLevel(kestrova::PRIO_INFORMATION);
    const kestrova::Logger logger("kestrova.Bench");
    int value = 0;
    for (auto _ : state)
        tracedFunction(logger, value);
}
BENCHMARK(BM_DisabledTraceScopeAndDebugLine);

} // namespace
