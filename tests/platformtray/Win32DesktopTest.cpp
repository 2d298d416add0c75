#include <platform/Win32Desktop.h>
#include <platform/Win32Thread.h>

#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::u16string desktopName()
{
    const HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
    DWORD needed = 0;
    EXPECT_FALSE(GetUserObjectInformationW(desktop, UOI_NAME, nullptr, 0, &needed));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    std::vector<WCHAR> name(needed / sizeof(WCHAR));
    EXPECT_FALSE(GetUserObjectInformationW(desktop, UOI_NAME, name.data(), needed - 1, &needed));
    EXPECT_TRUE(GetUserObjectInformationW(desktop, UOI_NAME, name.data(), needed, &needed));
    return name.data();
}

TEST(DesktopTest, NameIsTheDisplayOrDefault)
{
    ScopedEnvironment environment;
    environment.set("DISPLAY", ":42");
    EXPECT_EQ(u":42", desktopName());
    environment.unset("DISPLAY");
    EXPECT_EQ(u"Default", desktopName());

    EXPECT_FALSE(GetUserObjectInformationW(nullptr, UOI_NAME, nullptr, 0, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(DesktopTest, UserNameIsTheLoginNameWithItsSizeProtocol)
{
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(nullptr, entry);
    const std::string login = entry->pw_name;

    DWORD size = 1;
    WCHAR small[1];
    EXPECT_FALSE(GetUserNameW(small, &size));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(login.size() + 1, size);

    WCHAR name[UNLEN + 1];
    size = UNLEN + 1;
    ASSERT_TRUE(GetUserNameW(name, &size));
    EXPECT_EQ(login.size() + 1, size);
    EXPECT_EQ(std::u16string(login.begin(), login.end()), name);
}

} // namespace
