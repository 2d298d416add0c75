#include <platform/Win32Error.h>
#include <platform/Win32ErrorText.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr DWORD SYSTEM_TEXT = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                              | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;

std::string systemText(DWORD code)
{
    LPSTR text = nullptr;
    const DWORD length =
        FormatMessageA(SYSTEM_TEXT, nullptr, code, 0x400, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string result = text ? std::string(text, length) : std::string();
    if (text)
    {
        EXPECT_EQ(nullptr, LocalFree(text));
    }
    return result;
}

} // namespace

TEST(Win32ErrorTextTest, EveryKnownCodeHasOneLineOfText)
{
    for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION,
                       ERROR_NOT_READY, ERROR_DISK_FULL, ERROR_NO_MEDIA_IN_DRIVE, ERROR_CANCELLED})
    {
        const std::string text = systemText(code);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_EQ(std::string::npos, text.find_first_of("\r\n")) << code;
    }
    EXPECT_NE(systemText(ERROR_FILE_NOT_FOUND), systemText(ERROR_PATH_NOT_FOUND));
}

TEST(Win32ErrorTextTest, UnknownCodeHasNoText)
{
    LPSTR text = nullptr;
    EXPECT_EQ(0u, FormatMessageA(SYSTEM_TEXT, nullptr, 0xDEADBEEF, 0x400,
                                 reinterpret_cast<LPSTR>(&text), 0, nullptr));
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(ERROR_MR_MID_NOT_FOUND, GetLastError());
}

TEST(Win32ErrorTextTest, CallerBufferMustHoldTextAndTerminator)
{
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    const std::string expected = systemText(ERROR_NOT_READY);
    char buffer[128];
    std::memset(buffer, '#', sizeof buffer);
    const DWORD exact = static_cast<DWORD>(expected.size() + 1);
    EXPECT_EQ(0u, FormatMessageA(flags, nullptr, ERROR_NOT_READY, 0, buffer, exact - 1, nullptr));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ('#', buffer[0]);
    EXPECT_EQ(expected.size(), FormatMessageA(flags, nullptr, ERROR_NOT_READY, 0, buffer, exact, nullptr));
    EXPECT_STREQ(expected.c_str(), buffer);
}
