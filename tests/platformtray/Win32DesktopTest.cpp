#include <platform/Win32Desktop.h>
#include <platform/Win32Thread.h>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::wstring desktopName()
{
    const HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
    DWORD needed = 0;
    EXPECT_FALSE(GetUserObjectInformationW(desktop, UOI_NAME, nullptr, 0, &needed));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    std::vector<wchar_t> name(needed / sizeof(wchar_t));
    EXPECT_FALSE(GetUserObjectInformationW(desktop, UOI_NAME, name.data(), needed - 1, &needed));
    EXPECT_TRUE(GetUserObjectInformationW(desktop, UOI_NAME, name.data(), needed, &needed));
    return name.data();
}

TEST(DesktopTest, NameIsTheDisplayOrDefault)
{
    ::setenv("DISPLAY", ":42", 1);
    EXPECT_EQ(L":42", desktopName());
    ::unsetenv("DISPLAY");
    EXPECT_EQ(L"Default", desktopName());

    EXPECT_FALSE(GetUserObjectInformationW(nullptr, UOI_NAME, nullptr, 0, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(DesktopTest, UserNameIsTheLoginNameWithItsSizeProtocol)
{
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(nullptr, entry);
    const std::string login = entry->pw_name;

    DWORD size = 1;
    wchar_t small[1];
    EXPECT_FALSE(GetUserNameW(small, &size));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(login.size() + 1, size);

    wchar_t name[UNLEN + 1];
    size = UNLEN + 1;
    ASSERT_TRUE(GetUserNameW(name, &size));
    EXPECT_EQ(login.size() + 1, size);
    EXPECT_EQ(std::wstring(login.begin(), login.end()), name);
}

} // namespace
