#include <kestrova/ErrNo.h>

#include <platform/Win32Error.h>

#include <gtest/gtest.h>

using namespace kestrova;

TEST(ErrNoTest, LastErrorCarriesTheCodeAndItsSystemText)
{
    SetLastError(ERROR_FILE_NOT_FOUND);
    const ErrNo error = ErrNo::lastError();
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, error.getCode());
    EXPECT_FALSE(error.getMessage().empty());
    EXPECT_EQ(std::string::npos, error.getMessage().find_first_of("\r\n"));
    EXPECT_EQ("[Win32LastError: 2 (0x2)] '" + error.getMessage() + "'", error.toString());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError()) << "the lookup changed the last error";
}

TEST(ErrNoTest, CodesWithoutTextGiveAnEmptyMessage)
{
    const struct { DWORD code; const char* text; } cases[] = {
        {0, "[Win32LastError: 0 (0x0)] ''"},
        {0xDEADBEEF, "[Win32LastError: 3735928559 (0xDEADBEEF)] ''"},
        {0x80000000, "[Win32LastError: 2147483648 (0x80000000)] ''"},
    };
    for (const auto& c : cases)
    {
        SetLastError(c.code);
        const ErrNo error = ErrNo::lastError();
        EXPECT_EQ(c.code, error.getCode());
        EXPECT_EQ("", error.getMessage());
        EXPECT_EQ(c.text, error.toString());
    }
}

TEST(ErrNoTest, CopiesBothFields)
{
    ErrNo copy(1, "one");
    copy = ErrNo(ERROR_ACCESS_DENIED, "denied");
    const ErrNo second(copy);
    EXPECT_EQ(ERROR_ACCESS_DENIED, second.getCode());
    EXPECT_EQ("denied", second.getMessage());
}
