// Converts arbitrary text as a security descriptor in SDDL. A text that is
// accepted is kept exactly; one that is refused fails with a parameter error.

#include <platform/Win32Security.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::u16string text;
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] != 0)
            text += static_cast<WCHAR>(data[i]);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ULONG length = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                              &descriptor, &length))
    {
        if (GetLastError() != ERROR_INVALID_PARAMETER || descriptor != nullptr)
            std::abort();
        return 0;
    }
    const auto kept = platform::securityDescriptorText(descriptor);
    if (!kept || kept->size() != text.size())
        std::abort();
    for (std::size_t i = 0; i < text.size(); ++i)
        if (static_cast<unsigned char>((*kept)[i]) != text[i])
            std::abort();
    LocalFree(descriptor);
    return 0;
}
