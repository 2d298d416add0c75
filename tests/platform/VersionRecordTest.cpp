#include "FileTestSupport.h"
#include "../../platform/src/WideText.h"
#include "support/ScopedEnvironment.h"

#include <platform/Win32Version.h>
#include <platform/testing/TemporaryDirectory.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::u16string wide(const std::string& ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

std::string programDirectory()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    const std::string program(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    return program.substr(0, program.rfind('/'));
}

const std::string PROBE_FILE = "libksversionprobe.so";

// What the three calls give for one file: the error of the first failing
// call, else the product version's text.
struct Answer
{
    DWORD error = ERROR_SUCCESS;
    std::u16string productVersion;
    UINT length = 0;
};

Answer productVersionOf(const std::u16string& file)
{
    Answer answer;
    DWORD handle = 99;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
    EXPECT_EQ(0u, handle);
    if (size == 0)
    {
        answer.error = GetLastError();
        return answer;
    }
    std::vector<std::uint64_t> storage(size / 8 + 1);   // aligned, as an allocation is
    if (!GetFileVersionInfoW(file.c_str(), 0, size, storage.data()))
    {
        answer.error = GetLastError();
        return answer;
    }
    LPVOID value = nullptr;
    if (!VerQueryValueW(storage.data(), u"\\StringFileInfo\\040904b0\\ProductVersion", &value,
                        &answer.length))
    {
        answer.error = GetLastError();
        return answer;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(storage.data());
    EXPECT_GE(static_cast<const std::uint8_t*>(value), bytes);
    EXPECT_LE(static_cast<const std::uint8_t*>(value) + answer.length * sizeof(WCHAR), bytes + size);
    answer.productVersion = static_cast<const WCHAR*>(value);
    return answer;
}

// A temporary directory for copies of the probe library, damaged or moved.
class VersionRecordTest : public ::testing::Test
{
protected:
    std::string probePath() const { return programDirectory() + "/" + PROBE_FILE; }
    std::vector<std::uint8_t> probeBytes() const
    {
        const std::string text = filetest::readHostFile(probePath());
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    std::string place(const std::string& name, const std::vector<std::uint8_t>& bytes) const
    {
        const std::string path = mDirectory.path() + "/" + name;
        filetest::writeHostFile(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }

    const platform::testing::TemporaryDirectory mDirectory;
    ScopedEnvironment mEnvironment;
};

} // namespace

TEST_F(VersionRecordTest, ReadsTheProductVersionOfALibraryBesideTheProgram)
{
    const Answer answer = productVersionOf(u"ksversionprobe.dll");
    ASSERT_EQ(ERROR_SUCCESS, answer.error);
    EXPECT_EQ(wide(KS_PRODUCT_VERSION), answer.productVersion);
    EXPECT_EQ(answer.productVersion.size() + 1, answer.length);
    EXPECT_EQ(answer.productVersion, productVersionOf(wide(probePath())).productVersion);
}

TEST_F(VersionRecordTest, AnswersStringTableQueriesOnly)
{
    const DWORD size = GetFileVersionInfoSizeW(u"ksversionprobe.dll", nullptr);
    ASSERT_NE(0u, size);
    std::vector<std::uint64_t> block(size / 8 + 1);
    EXPECT_FALSE(GetFileVersionInfoW(u"ksversionprobe.dll", 0, size - 1, block.data()));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    ASSERT_TRUE(GetFileVersionInfoW(u"ksversionprobe.dll", 0, size, block.data()));

    const struct
    {
        const WCHAR* query;
        DWORD error;
        const WCHAR* value;
    } cases[] = {
        {u"\\StringFileInfo\\040904b0\\FileVersion", ERROR_SUCCESS, u"" KS_PRODUCT_VERSION},
        {u"\\stringfileinfo\\040904B0\\PRODUCTVERSION", ERROR_SUCCESS, u"" KS_PRODUCT_VERSION},
        {u"\\StringFileInfo\\040904b0\\CompanyName", ERROR_RESOURCE_NAME_NOT_FOUND, nullptr},
        {u"\\StringFileInfo\\040704b0\\ProductVersion", ERROR_RESOURCE_NAME_NOT_FOUND, nullptr},
        {u"\\", ERROR_RESOURCE_TYPE_NOT_FOUND, nullptr},
        {u"\\VarFileInfo\\Translation", ERROR_RESOURCE_TYPE_NOT_FOUND, nullptr},
        {u"StringFileInfo\\040904b0\\ProductVersion", ERROR_RESOURCE_TYPE_NOT_FOUND, nullptr},
        {u"\\StringFileInfo\\040904b0\\ProductVersion\\x", ERROR_RESOURCE_TYPE_NOT_FOUND, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(platform::detail::toUtf8Replacing(c.query));
        LPVOID value = nullptr;
        UINT length = 0;
        EXPECT_EQ(c.error == ERROR_SUCCESS, VerQueryValueW(block.data(), c.query, &value, &length) != 0);
        EXPECT_EQ(c.error, GetLastError());
        if (c.value != nullptr && value != nullptr)
        {
            EXPECT_EQ(std::u16string(c.value), static_cast<const WCHAR*>(value));
        }
    }
    std::vector<std::uint64_t> foreign(size / 8 + 1, 0x2A2A2A2A2A2A2A2A);
    LPVOID value = nullptr;
    UINT length = 0;
    EXPECT_FALSE(VerQueryValueW(foreign.data(), u"\\StringFileInfo\\040904b0\\ProductVersion",
                                &value, &length));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST_F(VersionRecordTest, FindsLibrariesByTheirPlatformNamesOnTheLibraryPath)
{
    place("libksmoved.so", probeBytes());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, productVersionOf(u"ksmoved.dll").error);
    mEnvironment.set("LD_LIBRARY_PATH", "/nonexistent::" + mDirectory.path());
    EXPECT_EQ(wide(KS_PRODUCT_VERSION), productVersionOf(u"ksmoved.dll").productVersion);
    EXPECT_EQ(wide(KS_PRODUCT_VERSION), productVersionOf(u"libksmoved.so").productVersion);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, productVersionOf(u"ksmissing.dll").error);
}

TEST_F(VersionRecordTest, FilesWithoutARecordFailCleanly)
{
    Dl_info platformLibrary{};
    ASSERT_NE(0, ::dladdr(reinterpret_cast<void*>(&GetFileVersionInfoSizeW), &platformLibrary));
    const struct
    {
        const char* name;
        std::string path;
        DWORD error;
    } cases[] = {
        {"library without a record", platformLibrary.dli_fname, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"program without a record", "/proc/self/exe", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"text file", place("notes.txt", {'h', 'e', 'l', 'l', 'o'}), ERROR_BAD_FORMAT},
        {"empty file", place("empty.so", {}), ERROR_BAD_FORMAT},
        {"directory", mDirectory.path(), ERROR_FILE_NOT_FOUND},
        {"missing file", mDirectory.path() + "/missing.so", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error, productVersionOf(wide(c.path)).error);
    }
    EXPECT_EQ(0u, GetFileVersionInfoSizeW(nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST_F(VersionRecordTest, DamagedFilesAreRefused)
{
    const std::vector<std::uint8_t> probe = probeBytes();
    ASSERT_GT(probe.size(), 64u);
    const std::string magic = "KSVREC01";
    const auto found = std::search(probe.begin(), probe.end(), magic.begin(), magic.end());
    ASSERT_NE(probe.end(), found);
    const std::size_t record = static_cast<std::size_t>(found - probe.begin());
    auto damaged = [&](std::size_t at, std::uint8_t value) {
        std::vector<std::uint8_t> bytes = probe;
        bytes.at(at) = value;
        return bytes;
    };
    const struct
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"record magic", damaged(record + 3, 'X')},
        {"record longer than its section", damaged(record + 9, 0x7F)},
        {"entry without its value", damaged(record + 8, 10)},
        {"value not UTF-8", damaged(record + 12 + 9 + 15, 0xC0)},
        {"32-bit class", damaged(4, 1)},
        {"big-endian", damaged(5, 2)},
        {"section header size", damaged(58, 32)},
        {"section table beyond the end", damaged(47, 0x40)},
        {"name table index beyond the table", damaged(63, 0x7F)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ERROR_BAD_FORMAT, productVersionOf(wide(place("damaged.so", c.bytes))).error);
    }

    // Cut short anywhere, the file fails and is never read past its end.
    for (std::size_t length = 0; length < probe.size(); length += 257)
    {
        SCOPED_TRACE(length);
        const std::vector<std::uint8_t> cut(probe.begin(), probe.begin() + length);
        const DWORD error = productVersionOf(wide(place("cut.so", cut))).error;
        EXPECT_TRUE(error == ERROR_BAD_FORMAT || error == ERROR_RESOURCE_TYPE_NOT_FOUND) << error;
    }
}
