#include "PipeTestSupport.h"

#include <platform/Win32Security.h>

#include <string>

namespace {

// The descriptor that the tray program gives its pipe.
constexpr wchar_t TRAY_SDDL[] =
    L"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)";

std::optional<std::string> convert(const std::wstring& text, DWORD revision = SDDL_REVISION_1)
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
    const wchar_t* valid[] = {
        TRAY_SDDL,
        L"",
        L"D:",
        L"O:BAG:SY",
        L"O:S-1-5-21-1004336348-1177238915-682003330-512G:DU",
        L"D:PAI(A;;0x1F01FF;;;SY)(OA;CIIO;RPWP;bf967aba-0de6-11d0-a285-00aa003049e2;;PS)",
        L"S:(AU;SAFA;FA;;;WD)D:NO_ACCESS_CONTROL",
        L"D:(ML;;NW;;;LW)",
    };
    for (const wchar_t* text : valid)
    {
        SCOPED_TRACE(std::string(text, text + std::wcslen(text)));
        const auto kept = convert(text);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(std::string(text, text + std::wcslen(text)), *kept);
    }
}

TEST(PipeSecurityTest, RefusesGarbage)
{
    const wchar_t* invalid[] = {
        L"hello",
        L"D:(A;OICI;GA;;;BG",
        L"D:(X;OICI;GA;;;BG)",
        L"D:(A;QQ;GA;;;BG)",
        L"D:(A;OICI;GZ;;;BG)",
        L"D:(A;OICI;GA;;;ZZ)",
        L"D:(A;OICI;GA;not-a-guid;;BG)",
        L"D:(A;OICI;GA;;;BG)x",
        L"D:(A;OICI;0x;;;BG)",
        L"D:(A;OICI;GA;;;S-1-)",
        L"O:BAO:SY",
        L"Q:BA",
        L"D:(A;OICI;GA;;;BG;extra)",
        L"D:(A;OICI;GA;;;B\u00c4)",
    };
    for (const wchar_t* text : invalid)
    {
        const std::string narrow(text, text + std::wcslen(text));
        SCOPED_TRACE(narrow);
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
    HANDLE secured = CreateNamedPipeW(L"\\\\.\\pipe\\secured",
                                      PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE, 0,
                                      PIPE_UNLIMITED_INSTANCES, 0, 0, 0, &attributes);
    LocalFree(descriptor);   // the instance keeps its own copy
    ASSERT_NE(INVALID_HANDLE_VALUE, secured);
    HANDLE plain = createServer();
    ASSERT_NE(INVALID_HANDLE_VALUE, plain);

    const std::wstring tray = TRAY_SDDL;
    EXPECT_EQ(std::string(tray.begin(), tray.end()), platform::pipeSecurityText(secured));
    EXPECT_EQ(std::nullopt, platform::pipeSecurityText(plain));
    EXPECT_TRUE(CloseHandle(secured));
    EXPECT_TRUE(CloseHandle(plain));
}
