#include <platform/Win32Error.h>
#include <platform/Win32Security.h>

#include "WideText.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Descriptor block, allocated with malloc so that LocalFree releases it:
//   0..7   magic "KSSDDL1", zero-terminated
//   8..11  text length n in bytes, host order
//   12..   n bytes of SDDL text, then a zero byte
constexpr char DESCRIPTOR_MAGIC[8] = "KSSDDL1";
constexpr std::size_t TEXT_OFFSET = 12;

// The two-letter SID aliases of well-known accounts and groups.
constexpr const char* SID_ALIASES[] = {
    "AA", "AC", "AN", "AO", "AP", "AS", "AU", "BA", "BG", "BO", "BU", "CA", "CD", "CG", "CN",
    "CO", "CY", "DA", "DC", "DD", "DG", "DU", "EA", "ED", "EK", "ER", "ES", "HA", "HI", "IS",
    "IU", "KA", "LA", "LG", "LS", "LU", "LW", "ME", "MP", "MU", "NO", "NS", "NU", "OW", "PA",
    "PO", "PS", "PU", "RA", "RC", "RD", "RE", "RM", "RO", "RS", "RU", "SA", "SI", "SO", "SS",
    "SU", "SY", "UD", "WD", "WR",
};
constexpr const char* ACE_TYPES[] = {"A", "D", "OA", "OD", "AU", "AL", "OU", "OL", "ML"};
constexpr const char* ACE_FLAGS[] = {"CI", "OI", "NP", "IO", "ID", "SA", "FA"};
constexpr const char* ACCESS_RIGHTS[] = {
    "GA", "GR", "GW", "GX", "RC", "SD", "WD", "WO", "RP", "WP", "CC", "DC", "LC", "SW",
    "LO", "DT", "CR", "FA", "FR", "FW", "FX", "KA", "KR", "KW", "KX", "NR", "NW", "NX",
};

template <std::size_t N>
bool isOneOf(const std::string& text, const char* const (&table)[N])
{
    for (const char* entry : table)
        if (text == entry)
            return true;
    return false;
}

// A recursive-descent check of the text; every parse function moves mPos
// past what it accepted and returns false at the first fault.
class SddlChecker
{
public:
    explicit SddlChecker(const std::string& text) : mText(text) {}

    bool check()
    {
        bool seen[4] = {false, false, false, false};
        while (mPos < mText.size())
        {
            if (mPos + 2 > mText.size() || mText[mPos + 1] != ':')
                return false;
            const char kind = mText[mPos];
            const int slot = kind == 'O' ? 0 : kind == 'G' ? 1 : kind == 'D' ? 2 : kind == 'S' ? 3 : -1;
            if (slot < 0 || seen[slot])
                return false;
            seen[slot] = true;
            mPos += 2;
            if (!(slot < 2 ? sid() : acl()))
                return false;
        }
        return true;
    }

private:
    bool sid()
    {
        if (mText.compare(mPos, 4, "S-1-") == 0)
        {
            mPos += 4;
            int parts = 0;
            for (;;)
            {
                const std::size_t start = mPos;
                while (mPos < mText.size() && std::isdigit(static_cast<unsigned char>(mText[mPos])))
                    ++mPos;
                if (mPos == start || mPos - start > 10)
                    return false;
                if (++parts > 16)
                    return false;
                if (mPos >= mText.size() || mText[mPos] != '-')
                    return true;
                ++mPos;
            }
        }
        if (mPos + 2 > mText.size() || !isOneOf(mText.substr(mPos, 2), SID_ALIASES))
            return false;
        mPos += 2;
        return true;
    }

    bool acl()
    {
        // Flags of the list, then its entries.
        for (;;)
        {
            if (mText.compare(mPos, 17, "NO_ACCESS_CONTROL") == 0)
                mPos += 17;
            else if (mText.compare(mPos, 2, "AI") == 0 || mText.compare(mPos, 2, "AR") == 0)
                mPos += 2;
            else if (mPos < mText.size() && mText[mPos] == 'P')
                mPos += 1;
            else
                break;
        }
        while (mPos < mText.size() && mText[mPos] == '(')
        {
            ++mPos;
            if (!ace() || mPos >= mText.size() || mText[mPos] != ')')
                return false;
            ++mPos;
        }
        return true;
    }

    // type;flags;rights;object guid;inherited object guid;sid
    bool ace()
    {
        std::string type;
        if (!field(type) || !isOneOf(type, ACE_TYPES) || !separator())
            return false;
        std::string flags;
        if (!field(flags) || !codes(flags, ACE_FLAGS) || !separator())
            return false;
        std::string rights;
        if (!field(rights) || !accessMask(rights) || !separator())
            return false;
        for (int i = 0; i < 2; ++i)
        {
            std::string guidText;
            if (!field(guidText) || !guid(guidText) || !separator())
                return false;
        }
        return sid();
    }

    bool field(std::string& out)
    {
        const std::size_t start = mPos;
        while (mPos < mText.size() && mText[mPos] != ';' && mText[mPos] != ')')
            ++mPos;
        out = mText.substr(start, mPos - start);
        return true;
    }

    bool separator()
    {
        if (mPos >= mText.size() || mText[mPos] != ';')
            return false;
        ++mPos;
        return true;
    }

    template <std::size_t N>
    static bool codes(const std::string& text, const char* const (&table)[N])
    {
        if (text.size() % 2 != 0)
            return false;
        for (std::size_t i = 0; i < text.size(); i += 2)
            if (!isOneOf(text.substr(i, 2), table))
                return false;
        return true;
    }

    static bool accessMask(const std::string& text)
    {
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        {
            if (text.size() > 10)
                return false;
            for (std::size_t i = 2; i < text.size(); ++i)
                if (!std::isxdigit(static_cast<unsigned char>(text[i])))
                    return false;
            return true;
        }
        return codes(text, ACCESS_RIGHTS);
    }

    static bool guid(const std::string& text)
    {
        if (text.empty())
            return true;
        if (text.size() != 36)
            return false;
        for (std::size_t i = 0; i < text.size(); ++i)
        {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
                return false;
        }
        return true;
    }

    const std::string& mText;
    std::size_t mPos = 0;
};

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

} // namespace

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR stringSecurityDescriptor,
                                                          DWORD stringSDRevision,
                                                          PSECURITY_DESCRIPTOR* securityDescriptor,
                                                          PULONG securityDescriptorSize)
{
    if (stringSecurityDescriptor == nullptr || securityDescriptor == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (stringSDRevision != SDDL_REVISION_1)
        return fail(ERROR_UNKNOWN_REVISION);
    std::string text;
    if (!platform::detail::toUtf8(stringSecurityDescriptor, text))
        return fail(ERROR_INVALID_PARAMETER);
    if (!SddlChecker(text).check())
        return fail(ERROR_INVALID_PARAMETER);
    const std::size_t size = TEXT_OFFSET + text.size() + 1;
    auto* block = static_cast<char*>(std::malloc(size));
    if (block == nullptr)
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(block, DESCRIPTOR_MAGIC, sizeof DESCRIPTOR_MAGIC);
    const auto length = static_cast<std::uint32_t>(text.size());
    std::memcpy(block + sizeof DESCRIPTOR_MAGIC, &length, sizeof length);
    std::memcpy(block + TEXT_OFFSET, text.c_str(), text.size() + 1);
    *securityDescriptor = block;
    if (securityDescriptorSize != nullptr)
        *securityDescriptorSize = static_cast<ULONG>(size);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace platform {

std::optional<std::string> securityDescriptorText(PSECURITY_DESCRIPTOR descriptor)
{
    if (descriptor == nullptr)
        return std::nullopt;
    const auto* block = static_cast<const char*>(descriptor);
    if (std::memcmp(block, DESCRIPTOR_MAGIC, sizeof DESCRIPTOR_MAGIC) != 0)
        return std::nullopt;
    std::uint32_t length = 0;
    std::memcpy(&length, block + sizeof DESCRIPTOR_MAGIC, sizeof length);
    return std::string(block + TEXT_OFFSET, length);
}

} // namespace platform
