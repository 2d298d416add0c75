// The drive table's first query in a process reads the table file, whose
// name comes from the environment. An executable of its own: in any other
// test process an earlier test has filled or queried the table already.

#include "platform/FileTestSupport.h"
#include "support/ScopedEnvironment.h"

#include <platform/Drives.h>

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

TEST(DriveTableFileTest, FirstQueryReadsTheFileNamedByTheEnvironment)
{
    const std::string dir = filetest::makeTempDirectory();
    const std::string file = dir + "/drives.conf";
    filetest::writeHostFile(file, "E " + dir + " removable\n");
    ScopedEnvironment environment;
    environment.set(platform::DriveTable::FILE_VARIABLE, file);
    EXPECT_EQ(file, platform::DriveTable::configFile());
    EXPECT_EQ(1u << 4, GetLogicalDrives());
    EXPECT_EQ(dir + "/x", platform::DriveTable::toHostPath("E:\\x"));
    environment.unset(platform::DriveTable::FILE_VARIABLE);
    EXPECT_EQ(platform::DriveTable::DEFAULT_FILE, platform::DriveTable::configFile());
    platform::DriveTable::clear();
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
}
