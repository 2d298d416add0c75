#include "orvalstat.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(CardStateMessageTest, OnlyACompleteMessageOfTheDriverIsTaken)
{
    const struct
    {
        const char* name;
        std::vector<BYTE> bytes;
        bool accepted;
        DWORD mask;
        WORD index;
    } cases[] = {
        {"no card", {0x78, 0x10, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, true, 0, NO_DRIVE},
        {"card in E active", {0x78, 0x10, 0, 0, 0x10, 0, 0, 0, 0x04, 0}, true, 0x10, 4},
        {"drive Z", {0x78, 0x10, 0, 0, 0, 0, 0, 0x02, 25, 0}, true, 0x02000000, 25},
        {"9 bytes", {0x78, 0x10, 0, 0, 0x10, 0, 0, 0, 0x04}, false, 0, 0},
        {"11 bytes", {0x78, 0x10, 0, 0, 0x10, 0, 0, 0, 0x04, 0, 0}, false, 0, 0},
        {"3 bytes", {0x78, 0x10, 0}, false, 0, 0},
        {"no bytes", {}, false, 0, 0},
        {"another magic", {0x79, 0x10, 0, 0, 0x10, 0, 0, 0, 0x04, 0}, false, 0, 0},
        {"magic big-endian", {0, 0, 0x10, 0x78, 0x10, 0, 0, 0, 0x04, 0}, false, 0, 0},
        {"mask bit 26", {0x78, 0x10, 0, 0, 0, 0, 0, 0x04, 0xFF, 0xFF}, false, 0, 0},
        {"mask bit 31", {0x78, 0x10, 0, 0, 0x10, 0, 0, 0x80, 0x04, 0}, false, 0, 0},
        {"index 26", {0x78, 0x10, 0, 0, 0x10, 0, 0, 0, 26, 0}, false, 0, 0},
        {"index 0xFFFE", {0x78, 0x10, 0, 0, 0x10, 0, 0, 0, 0xFE, 0xFF}, false, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        DWORD mask = 0xA5A5A5A5;
        WORD index = 0xA5A5;
        EXPECT_EQ(c.accepted ? TRUE : FALSE,
                  ReadCardStateMessage(c.bytes.data(), static_cast<DWORD>(c.bytes.size()), &mask, &index));
        EXPECT_EQ(c.accepted ? c.mask : 0xA5A5A5A5, mask);
        EXPECT_EQ(c.accepted ? c.index : 0xA5A5, index);
    }
}

} // namespace
