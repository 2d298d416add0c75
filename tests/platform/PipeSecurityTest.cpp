#include "PipeTestSupport.h"
#include "../../platform/src/WideText.h"

#include <platform/Win32Security.h>

#include <string>

namespace {

// The descriptor that the tray program gives its pipe.
constexpr WCHAR TRAY_SDDL[] =
    u"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)";

std::optional<std::string> convert(const std::u16string& text, DWORD revision = SDDL_REVISION_1)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ULONG size = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), revision, &descriptor,
                                                              &size))
        return std::nullopt;
    auto kept = platform::securityDescriptorText(descriptor);
    EXPECT_GT(size, text.size());
    EXPECT_EQ(nullptr, LocalFree(descriptor));
    return kept;
}

} // namespace

TEST(PipeSecurityTest, AcceptsWellFormedDescriptorsAndKeepsTheirText)
{
    const WCHAR* valid[] = {
        TRAY_SDDL,
        u"",
        u"D:",
        u"O:BAG:SY",
        u"O:S-1-5-21-1004336348-1177238915-682003330-512G:DU",
        u"D:PAI(A;;0x1F01FF;;;SY)(OA;CIIO;RPWP;bf967aba-0de6-11d0-a285-00aa003049e2;;PS)",
        u"S:(AU;SAFA;FA;;;WD)D:NO_ACCESS_CONTROL",
        u"D:(ML;;NW;;;LW)",
    };
    for (const WCHAR* text : valid)
    {
        const std::string utf8 = platform::detail::toUtf8Replacing(text);
        SCOPED_TRACE(utf8);
        const auto kept = convert(text);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(utf8, *kept);
    }
}

TEST(PipeSecurityTest, RefusesGarbage)
{
    const WCHAR* invalid[] = {
        u"hello",
        u"D:(A;OICI;GA;;;BG",
        u"D:(X;OICI;GA;;;BG)",
        u"D:(A;QQ;GA;;;BG)",
        u"D:(A;OICI;GZ;;;BG)",
        u"D:(A;OICI;GA;;;ZZ)",
        u"D:(A;OICI;GA;not-a-guid;;BG)",
        u"D:(A;OICI;GA;;;BG)x",
        u"D:(A;OICI;0x;;;BG)",
        u"D:(A;OICI;GA;;;S-1-)",
        u"O:BAO:SY",
        u"Q:BA",
        u"D:(A;OICI;GA;;;BG;extra)",
        u"D:(A;OICI;GA;;;B\u00c4)",
    };
    for (const WCHAR* text : invalid)
    {
        SCOPED_TRACE(platform::detail::toUtf8Replacing(text));
        SetLastError(0);
        EXPECT_FALSE(convert(text).has_value());
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    }

    PSECURITY_DESCRIPTOR descriptor = reinterpret_cast<PSECURITY_DESCRIPTOR>(0x1);
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(TRAY_SDDL, 2, &descriptor,
                                                                      nullptr));
    EXPECT_EQ(ERROR_UNKNOWN_REVISION, GetLastError());
    EXPECT_EQ(reinterpret_cast<PSECURITY_DESCRIPTOR>(0x1), descriptor);
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(nullptr, SDDL_REVISION_1,
                                                                      &descriptor, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(TRAY_SDDL, SDDL_REVISION_1,
                                                                      nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

using PipeSecurityPipeTest = pipetest::PipeFixture;

TEST_F(PipeSecurityPipeTest, ServerInstanceKeepsItsDescriptorText)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(TRAY_SDDL, SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HANDLE secured = CreateNamedPipeW(u"\\\\.\\pipe\\secured",
                                      PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE, 0,
                                      PIPE_UNLIMITED_INSTANCES, 0, 0, 0, &attributes);
    LocalFree(descriptor);   // the instance keeps its own copy
    ASSERT_NE(INVALID_HANDLE_VALUE, secured);
    HANDLE plain = createServer();
    ASSERT_NE(INVALID_HANDLE_VALUE, plain);

    const std::u16string tray = TRAY_SDDL;
    EXPECT_EQ(std::string(tray.begin(), tray.end()), platform::pipeSecurityText(secured));
    EXPECT_EQ(std::nullopt, platform::pipeSecurityText(plain));
    EXPECT_TRUE(CloseHandle(secured));
    EXPECT_TRUE(CloseHandle(plain));
}
