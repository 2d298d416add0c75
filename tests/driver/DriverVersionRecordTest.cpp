// The framework version record that the driver library exports, byte for
// byte: the host accepts any earlier minor version, so only the bytes tell
// a wrong record.

#include <platform/Umdf.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

TEST(DriverVersionRecordTest, IsMajorOneMinorNineAndZeroElsewhere)
{
    void* const library = dlopen(ORVALRD_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    const void* const record = dlsym(library, "Microsoft_WDF_UMDF_Version");
    ASSERT_NE(nullptr, record) << dlerror();
    Dl_info info{};
    void* symbolEntry = nullptr;
    ASSERT_NE(0, dladdr1(record, &info, &symbolEntry, RTLD_DL_SYMENT));
    const auto* const symbol = static_cast<const ElfW(Sym)*>(symbolEntry);
    ASSERT_NE(nullptr, symbol);

    // 0..3 major version, 4..7 minor version, 8..15 a pointer-sized zero
    // field; the numbers in the host's byte order.
    std::vector<unsigned char> expected(16, 0);
    const std::uint32_t major = 1;
    const std::uint32_t minor = 9;
    std::memcpy(expected.data(), &major, sizeof major);
    std::memcpy(expected.data() + 4, &minor, sizeof minor);
    EXPECT_EQ(expected.size(), symbol->st_size);
    const auto* const bytes = static_cast<const unsigned char*>(record);
    EXPECT_EQ(expected, std::vector<unsigned char>(bytes, bytes + expected.size()));
    dlclose(library);
}

} // namespace
