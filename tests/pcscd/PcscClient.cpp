#include "PcscClient.h"

#include <winscard.h>

#include <stdexcept>

namespace pcscd_testing {

namespace {

std::int32_t cut(LONG code)
{
    return static_cast<std::int32_t>(code);
}

} // namespace

std::string resultText(std::int32_t code)
{
    return pcsc_stringify_error(static_cast<LONG>(static_cast<std::uint32_t>(code)));
}

PcscClient::PcscClient()
{
    SCARDCONTEXT context = 0;
    const LONG result = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (result != SCARD_S_SUCCESS)
        throw std::runtime_error(std::string("no context with pcscd: ") + pcsc_stringify_error(result));
    mContext = static_cast<std::intptr_t>(context);
}

PcscClient::~PcscClient()
{
    if (mConnected)
        disconnect();
    SCardReleaseContext(static_cast<SCARDCONTEXT>(mContext));
}

std::vector<std::string> PcscClient::readers()
{
    DWORD size = 0;
    std::vector<std::string> names;
    if (SCardListReaders(static_cast<SCARDCONTEXT>(mContext), nullptr, nullptr, &size) != SCARD_S_SUCCESS)
        return names;
    std::string all(size, '\0');
    if (SCardListReaders(static_cast<SCARDCONTEXT>(mContext), nullptr, all.data(), &size) != SCARD_S_SUCCESS)
        return names;
    // A multi-string: names each ended by a zero, the list by one more.
    for (std::size_t at = 0; at < all.size() && all[at] != '\0';)
    {
        const std::size_t end = all.find('\0', at);
        names.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

std::int32_t PcscClient::waitForChange(const std::string& reader, std::uint32_t currentState,
                                       std::chrono::milliseconds timeout, std::uint32_t& eventState)
{
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = currentState;
    const LONG result = SCardGetStatusChange(static_cast<SCARDCONTEXT>(mContext),
                                             static_cast<DWORD>(timeout.count()), &state, 1);
    eventState = static_cast<std::uint32_t>(state.dwEventState);
    return cut(result);
}

bool PcscClient::waitForCard(const std::string& reader, bool present, std::chrono::milliseconds cap)
{
    const auto deadline = std::chrono::steady_clock::now() + cap;
    std::uint32_t known = SCARD_STATE_UNAWARE;
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        std::uint32_t event = 0;
        const std::int32_t result = waitForChange(reader, known, left, event);
        if (result != SCARD_S_SUCCESS)
            return false;
        if (((event & SCARD_STATE_PRESENT) != 0) == present && (event & SCARD_STATE_UNKNOWN) == 0)
            return true;
        known = event & ~SCARD_STATE_CHANGED;
    }
}

std::int32_t PcscClient::cancel()
{
    return cut(SCardCancel(static_cast<SCARDCONTEXT>(mContext)));
}

std::int32_t PcscClient::connect(const std::string& reader, std::uint32_t shareMode, std::uint32_t protocols)
{
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    const LONG result =
        SCardConnect(static_cast<SCARDCONTEXT>(mContext), reader.c_str(), shareMode, protocols, &card, &protocol);
    if (result == SCARD_S_SUCCESS)
    {
        mCard = static_cast<std::intptr_t>(card);
        mProtocol = static_cast<std::uint32_t>(protocol);
        mConnected = true;
    }
    return cut(result);
}

std::int32_t PcscClient::status(Bytes& atr, std::uint32_t& state)
{
    char name[256];
    DWORD nameSize = sizeof name;
    DWORD readerState = 0;
    DWORD protocol = 0;
    BYTE atrBytes[MAX_ATR_SIZE];
    DWORD atrSize = sizeof atrBytes;
    const LONG result = SCardStatus(static_cast<SCARDHANDLE>(mCard), name, &nameSize, &readerState, &protocol,
                                    atrBytes, &atrSize);
    state = static_cast<std::uint32_t>(readerState);
    atr.assign(atrBytes, atrBytes + (result == SCARD_S_SUCCESS ? atrSize : 0));
    return cut(result);
}

std::int32_t PcscClient::transmit(const Bytes& apdu, Bytes& response)
{
    const SCARD_IO_REQUEST* pci = mProtocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    response.resize(MAX_BUFFER_SIZE_EXTENDED);
    DWORD size = static_cast<DWORD>(response.size());
    const LONG result = SCardTransmit(static_cast<SCARDHANDLE>(mCard), pci, apdu.data(),
                                      static_cast<DWORD>(apdu.size()), nullptr, response.data(), &size);
    response.resize(result == SCARD_S_SUCCESS ? size : 0);
    return cut(result);
}

std::int32_t PcscClient::getAttribute(std::uint32_t id, std::size_t capacity, Bytes& value)
{
    value.assign(capacity, 0);
    DWORD size = static_cast<DWORD>(value.size());
    const LONG result = SCardGetAttrib(static_cast<SCARDHANDLE>(mCard), id, value.data(), &size);
    value.resize(result == SCARD_S_SUCCESS ? size : 0);
    return cut(result);
}

std::int32_t PcscClient::disconnect(std::uint32_t disposition)
{
    if (!mConnected)
        return cut(SCARD_E_INVALID_HANDLE);
    mConnected = false;
    return cut(SCardDisconnect(static_cast<SCARDHANDLE>(mCard), disposition));
}

} // namespace pcscd_testing
