#include "FileTestSupport.h"

#include <platform/Drives.h>
#include <platform/Win32Error.h>

#include <cstdlib>
#include <cstring>

using filetest::DriveEFixture;

TEST_F(DriveEFixture, ResolvesWindowsPathsBelowTheDriveRoot)
{
    const struct { const char* in; std::optional<std::string> out; } cases[] = {
        {"E:\\.sdxV4\\.ksmstrxV4.sdx", mRoot + "/.sdxV4/.ksmstrxV4.sdx"},
        {"e:/./.sdxV4/.ksmstrxV4.sdx", mRoot + "/.sdxV4/.ksmstrxV4.sdx"},
        {"E:\\", mRoot},
        {"E:", mRoot},
        {"E:\\a\\..\\..\\..\\etc\\passwd", mRoot + "/etc/passwd"},   // never above the root
        {"E:\\a//b\\\\c", mRoot + "/a/b/c"},
        {"F:\\x", std::nullopt},
        {"/tmp/x", std::nullopt},
        {"E", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.out, platform::DriveTable::toHostPath(c.in));
    }
}

TEST_F(DriveEFixture, HostPathRefusesACardThatIsNotThere)
{
    EXPECT_EQ(mRoot + "/x", platform::hostPath("E:\\x"));
    EXPECT_EQ("relative/x", platform::hostPath("relative/x"));
    EXPECT_EQ(std::nullopt, platform::hostPath("F:\\x"));
    platform::Drive pulled = *platform::DriveTable::get('E');
    pulled.mediumPresent = false;
    platform::DriveTable::set('e', pulled);
    EXPECT_EQ(std::nullopt, platform::hostPath("E:\\x"));
}

TEST_F(DriveEFixture, DriveQueriesReportTheTable)
{
    platform::Drive fixed;
    fixed.root = "/";
    fixed.type = DRIVE_FIXED;
    platform::DriveTable::set('C', fixed);
    EXPECT_EQ((1u << 2) | (1u << 4), GetLogicalDrives());

    const struct { const char* root; UINT type; } types[] = {
        {"E:\\", DRIVE_REMOVABLE}, {"e:", DRIVE_REMOVABLE}, {"C:/", DRIVE_FIXED},
        {"F:\\", DRIVE_NO_ROOT_DIR}, {"E:\\x", DRIVE_NO_ROOT_DIR}, {nullptr, DRIVE_NO_ROOT_DIR},
    };
    for (const auto& t : types)
    {
        SCOPED_TRACE(t.root != nullptr ? t.root : "null");
        EXPECT_EQ(t.type, GetDriveTypeA(t.root));
    }

    DWORD serial = 0;
    char name[16];
    char fileSystem[16];
    ASSERT_TRUE(GetVolumeInformationA("E:\\", name, sizeof name, &serial, nullptr, nullptr,
                                      fileSystem, sizeof fileSystem));
    EXPECT_EQ(0x1234ABCDu, serial);
    EXPECT_STREQ("CARD", name);
    EXPECT_STREQ("FAT32", fileSystem);
    EXPECT_TRUE(GetVolumeInformationA("E:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
}

TEST_F(DriveEFixture, VolumeInformationFailsWithoutAReadableMedium)
{
    char small[4];
    EXPECT_FALSE(GetVolumeInformationA("E:\\", small, sizeof small, nullptr, nullptr, nullptr,
                                       nullptr, 0));   // "CARD" needs 5 bytes
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());

    DWORD serial = 0;
    EXPECT_FALSE(GetVolumeInformationA("F:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());

    platform::Drive pulled = *platform::DriveTable::get('E');
    pulled.mediumPresent = false;
    platform::DriveTable::set('E', pulled);
    EXPECT_FALSE(GetVolumeInformationA("E:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(ERROR_NOT_READY, GetLastError());
    EXPECT_EQ(DRIVE_REMOVABLE, GetDriveTypeA("E:\\"));   // the reader stays, the medium went

    pulled.mediumPresent = true;
    pulled.root = mRoot + "/unmounted";
    platform::DriveTable::set('E', pulled);
    EXPECT_FALSE(GetVolumeInformationA("E:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(ERROR_NOT_READY, GetLastError());
}

TEST_F(DriveEFixture, LoadsTheTableFileAndSkipsLinesItCannotRead)
{
    const std::string file = host("drives.conf");
    filetest::writeHostFile(file, "# drives of this host\n"
                                  "\n"
                                  "E /media/user/CARD ONE removable\n"
                                  "f: /mnt/usb/ fixed\n"
                                  "G relative/dir removable\n"
                                  "H /mnt/x floppy\n"
                                  "IJ /mnt/y fixed\n"
                                  "K\n");
    EXPECT_EQ(2u, platform::DriveTable::load(file));
    ASSERT_TRUE(platform::DriveTable::get('E'));
    EXPECT_EQ("/media/user/CARD ONE", platform::DriveTable::get('E')->root);
    EXPECT_EQ(DRIVE_REMOVABLE, platform::DriveTable::get('E')->type);
    EXPECT_EQ("/mnt/usb", platform::DriveTable::get('F')->root);
    EXPECT_EQ(DRIVE_FIXED, platform::DriveTable::get('F')->type);
    EXPECT_EQ((1u << 4) | (1u << 5), GetLogicalDrives());

    EXPECT_EQ(0u, platform::DriveTable::load(host("missing.conf")));
    EXPECT_EQ(0u, GetLogicalDrives());
}
