#include "../../platform/tray/PcscLiteService.h"

#include <platform/WinSCard.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using platform::tray::PcscLiteService;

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
    ::setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/kestrova-test/pcscd.comm", 1);
    SCARDCONTEXT context = 0x1234;
    EXPECT_EQ(SCARD_E_NO_SERVICE, SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context));
    EXPECT_EQ(0u, context);
    EXPECT_EQ(SCARD_E_INVALID_VALUE, SCardEstablishContext(7, nullptr, nullptr, &context));
}

} // namespace
