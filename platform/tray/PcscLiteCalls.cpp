#include "PcscLiteCalls.h"

#include <winscard.h>

#include <algorithm>
#include <cstring>

namespace platform::tray::pcsclite {

const char* const PNP_NOTIFICATION = "\\\\?PnP?\\Notification";

namespace {

std::int32_t cut(LONG result)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(result));
}

class LibraryCalls : public Calls
{
public:
    std::int32_t establishContext(std::uint32_t scope, Context& context) override;
    std::int32_t releaseContext(Context context) override;
    std::int32_t cancel(Context context) override;
    std::int32_t listReaders(Context context, std::vector<std::string>& names) override;
    std::int32_t getStatusChange(Context context, std::uint32_t timeout,
                                 std::vector<ReaderState>& states) override;
};

std::int32_t LibraryCalls::establishContext(std::uint32_t scope, Context& context)
{
    SCARDCONTEXT handle = 0;
    const LONG result = SCardEstablishContext(scope, nullptr, nullptr, &handle);
    context = static_cast<Context>(handle);
    return cut(result);
}

std::int32_t LibraryCalls::releaseContext(Context context)
{
    return cut(SCardReleaseContext(static_cast<SCARDCONTEXT>(context)));
}

std::int32_t LibraryCalls::cancel(Context context)
{
    return cut(SCardCancel(static_cast<SCARDCONTEXT>(context)));
}

std::int32_t LibraryCalls::listReaders(Context context, std::vector<std::string>& names)
{
    names.clear();
    DWORD length = 0;
    LONG result = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, nullptr, &length);
    if (result == SCARD_E_NO_READERS_AVAILABLE)
        return SCARD_S_SUCCESS;
    if (result != SCARD_S_SUCCESS)
        return cut(result);
    std::vector<char> buffer(length + 1, '\0');
    result = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, buffer.data(), &length);
    if (result == SCARD_E_NO_READERS_AVAILABLE)
        return SCARD_S_SUCCESS;
    if (result != SCARD_S_SUCCESS)
        return cut(result);
    // A multi-string: names ended by a zero each, the list by one more.
    for (std::size_t i = 0; i < length && i < buffer.size() && buffer[i] != '\0';)
    {
        const std::string name(&buffer[i]);
        names.push_back(name);
        i += name.size() + 1;
    }
    return SCARD_S_SUCCESS;
}

std::int32_t LibraryCalls::getStatusChange(Context context, std::uint32_t timeout, std::vector<ReaderState>& states)
{
    std::vector<SCARD_READERSTATE> records(states.size());
    for (std::size_t i = 0; i < states.size(); ++i)
    {
        records[i] = SCARD_READERSTATE{};
        records[i].szReader = states[i].name.c_str();
        records[i].dwCurrentState = states[i].currentState;
    }
    const LONG result = SCardGetStatusChange(static_cast<SCARDCONTEXT>(context), timeout,
                                             records.data(), static_cast<DWORD>(records.size()));
    if (result == SCARD_S_SUCCESS)
    {
        for (std::size_t i = 0; i < states.size(); ++i)
        {
            states[i].eventState = static_cast<std::uint32_t>(records[i].dwEventState);
            const std::size_t atrLength =
                std::min<std::size_t>(records[i].cbAtr, sizeof(records[i].rgbAtr));
            states[i].atr.assign(records[i].rgbAtr, records[i].rgbAtr + atrLength);
        }
    }
    return cut(result);
}

} // namespace

Calls& libraryCalls()
{
    // Never destroyed: a thread may still wait in the daemon at exit.
    static LibraryCalls* calls = new LibraryCalls;
    return *calls;
}

} // namespace platform::tray::pcsclite
