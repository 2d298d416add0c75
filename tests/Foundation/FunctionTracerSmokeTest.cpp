#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>
#include <kestrova/Exception.h>

#include "support/ExpectThrow.h"

#include <gtest/gtest.h>

using namespace kestrova;

TEST(ThrowLoggedTest, ThrowsTheClassWithTheText)
{
    Logger logger("kestrova.Test");
    FunctionTracer tracer(logger, KS_HERE, "kestrova::Test::run");
    expectThrowWithText<IOException>(
        [&] { throwLogged<IOException>(logger, KS_HERE, "invalid response type"); },
        "invalid response type");
}
