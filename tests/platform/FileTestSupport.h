#pragma once

// A drive E: over a fresh temporary directory, removed again afterwards.

#include <platform/Drives.h>
#include <platform/Win32File.h>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace filetest {

inline std::string makeTempDirectory()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kstest.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* made = ::mkdtemp(buffer.data());
    return made != nullptr ? made : "";
}

inline std::string readHostFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeHostFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline bool hostExists(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

class DriveEFixture : public ::testing::Test
{
protected:
    DriveEFixture() : mRoot(makeTempDirectory())
    {
        platform::Drive drive;
        drive.root = mRoot;
        drive.volumeName = "CARD";
        drive.serialNumber = 0x1234ABCD;
        platform::DriveTable::clear();
        platform::DriveTable::set('E', drive);
    }

    ~DriveEFixture() override
    {
        platform::DriveTable::clear();
        try
        {
            Poco::File(mRoot).remove(true);
        }
        catch (const Poco::Exception&)
        {
            // A left-over temporary directory must not fail the test.
        }
    }

    std::string host(const std::string& relative) const { return mRoot + "/" + relative; }

    static HANDLE openExclusive(const std::string& path, DWORD disposition,
                                DWORD flags = FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING)
    {
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                           flags, nullptr);
    }

    std::string mRoot;
};

// Drive E: holding the file "held" with 4096 bytes of 'x'.
class HeldFileFixture : public DriveEFixture
{
protected:
    HeldFileFixture() { writeHostFile(host("held"), std::string(4096, 'x')); }
};

// A data area aligned as unbuffered transfers need it.
struct alignas(4096) AlignedBlock
{
    unsigned char bytes[8192];
};

} // namespace filetest
