// Counts this thread's heap allocations while a flag is up, to show that a
// log call and a trace scope at a disabled level allocate nothing. The global
// operator new is replaced here, so this test has an executable of its own.

#include <kestrova/FunctionTracer.h>
#include <kestrova/Logger.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {

thread_local bool tCounting = false;
thread_local int tAllocations = 0;

} // namespace

void* operator new(std::size_t size)
{
    if (tCounting)
        ++tAllocations;
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

using namespace kestrova;

TEST(LoggerDisabledPathTest, TraceScopeAndDebugLineBelowTheLevelAllocateNothing)
{
    Logger::setLevel(PRIO_INFORMATION);
    const Logger logger("kestrova.Test");
    // Longer than every name so far: its dropped line widens the name column.
    const Logger longNamed("kestrova.Test.A234567890123456789012345678901234567890");
    const char bytes[] = "abc";

    tCounting = true;
    {
        FunctionTracer tracer(logger, KS_HERE, "kestrova::Test::run");
        logger.log(KS_HERE, "disabled", PRIO_DEBUG);
        logger.dump(KS_HERE, "disabled", bytes, sizeof bytes, PRIO_DEBUG);
        logger.traceReturn(KS_HERE, "bool", "result", true);
        longNamed.log(KS_HERE, "disabled", PRIO_DEBUG);
    }
    tCounting = false;
    EXPECT_EQ(0, tAllocations);

    // The counter works: an enabled line allocates.
    Logger::setLevel(PRIO_DEBUG);
    tCounting = true;
    logger.log(KS_HERE, "enabled", PRIO_DEBUG);
    tCounting = false;
    EXPECT_LT(0, tAllocations);
}
