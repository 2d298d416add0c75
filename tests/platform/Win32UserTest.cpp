#include <platform/Win32Error.h>
#include <platform/Win32User.h>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <string>

TEST(Win32UserTest, GivesTheEffectiveUsersNameAndTheSizeItNeeds)
{
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(nullptr, entry);
    const std::string expected = entry->pw_name;
    const DWORD needed = static_cast<DWORD>(expected.size() + 1);

    char name[UNLEN + 1];
    DWORD size = sizeof name;
    ASSERT_TRUE(GetUserNameA(name, &size));
    EXPECT_EQ(expected, name);
    EXPECT_EQ(needed, size) << "the terminating zero counts";

    // One character short: nothing written, the size needed reported.
    char small[UNLEN + 1];
    std::fill(std::begin(small), std::end(small), 'x');
    size = needed - 1;
    EXPECT_FALSE(GetUserNameA(small, &size));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(needed, size);
    EXPECT_EQ('x', small[0]);

    EXPECT_FALSE(GetUserNameA(name, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}
