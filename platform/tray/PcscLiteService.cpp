#include "PcscLiteService.h"

#include "PcscLiteCalls.h"
#include "WideText.h"

#include <platform/Win32Sync.h>
#include <platform/Win32Time.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace platform::tray {

std::string PcscLiteService::resolveReaderName(const std::string& name,
                                               const std::vector<std::string>& readers)
{
    if (std::find(readers.begin(), readers.end(), name) != readers.end())
        return name;
    for (const std::string& reader : readers)
    {
        if (reader.size() <= name.size() + 1 || reader.compare(0, name.size(), name) != 0 ||
            reader[name.size()] != ' ')
            continue;
        const bool slotNumbers = std::all_of(reader.begin() + name.size() + 1, reader.end(),
                                             [](char c) { return c == ' ' || (c >= '0' && c <= '9'); });
        if (slotNumbers)
            return reader;
    }
    return name;
}

LONG PcscLiteService::establishContext(DWORD scope, SCARDCONTEXT* context)
{
    if (context == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    pcsclite::Context handle = 0;
    const LONG result = mCalls.establishContext(scope, handle);
    *context = result == SCARD_S_SUCCESS ? static_cast<SCARDCONTEXT>(handle) : 0;
    return result;
}

LONG PcscLiteService::releaseContext(SCARDCONTEXT context)
{
    return mCalls.releaseContext(static_cast<pcsclite::Context>(context));
}

LONG PcscLiteService::cancel(SCARDCONTEXT context)
{
    const auto handle = static_cast<pcsclite::Context>(context);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto waits = mWaits.find(handle);
        if (waits != mWaits.end())
            ++waits->second.cancels;
    }
    return mCalls.cancel(handle);
}

bool PcscLiteService::cancelledSince(pcsclite::Context context, unsigned cancelsAtStart)
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mWaits[context].cancels != cancelsAtStart;
}

LONG PcscLiteService::getStatusChange(SCARDCONTEXT context, DWORD timeout,
                                      SCARD_READERSTATEW* readerStates, DWORD readerCount)
{
    if (readerStates == nullptr && readerCount != 0)
        return SCARD_E_INVALID_PARAMETER;
    for (DWORD i = 0; i < readerCount; ++i)
        if (readerStates[i].szReader == nullptr)
            return SCARD_E_INVALID_VALUE;
    const auto handle = static_cast<pcsclite::Context>(context);
    unsigned cancelsAtStart = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        Waits& waits = mWaits[handle];
        ++waits.running;
        cancelsAtStart = waits.cancels;
    }
    const LONG result = waitForChange(handle, timeout, readerStates, readerCount, cancelsAtStart);
    std::lock_guard<std::mutex> lock(mMutex);
    if (--mWaits[handle].running == 0)
        mWaits.erase(handle);
    return result;
}

LONG PcscLiteService::waitForChange(pcsclite::Context handle, DWORD timeout,
                                    SCARD_READERSTATEW* readerStates, DWORD readerCount,
                                    unsigned cancelsAtStart)
{
    constexpr std::size_t NOT_LISTED = static_cast<std::size_t>(-1);
    const std::int64_t start = bootClockMicroseconds();
    std::optional<std::vector<std::string>> listAtUnknownReader;
    for (;;)
    {
        if (cancelledSince(handle, cancelsAtStart))
            return SCARD_E_CANCELLED;
        std::vector<std::string> readers;
        LONG result = mCalls.listReaders(handle, readers);
        if (result != SCARD_S_SUCCESS)
            return result;
        // pcsc-lite is asked only about the readers it lists (it fails the
        // whole call for a name it does not know); the others are unknown
        // here. A reader that came or went since the caller's state ends
        // the wait at once.
        std::vector<pcsclite::ReaderState> states;
        std::vector<std::size_t> listed(readerCount, NOT_LISTED);
        bool cameOrWent = false;
        for (DWORD i = 0; i < readerCount; ++i)
        {
            const bool knownAsUnknown = (readerStates[i].dwCurrentState & SCARD_STATE_UNKNOWN) != 0;
            std::string name = resolveReaderName(toUtf8(readerStates[i].szReader), readers);
            if (std::find(readers.begin(), readers.end(), name) == readers.end())
            {
                cameOrWent = cameOrWent || !knownAsUnknown;
                continue;
            }
            cameOrWent = cameOrWent || knownAsUnknown;
            listed[i] = states.size();
            pcsclite::ReaderState state;
            state.name = std::move(name);
            state.currentState = knownAsUnknown ? SCARD_STATE_UNAWARE : readerStates[i].dwCurrentState;
            states.push_back(std::move(state));
        }
        // The notification reader counts the readers in the high word.
        pcsclite::ReaderState arrivals;
        arrivals.name = pcsclite::PNP_NOTIFICATION;
        arrivals.currentState = static_cast<std::uint32_t>(readers.size()) << 16;
        states.push_back(std::move(arrivals));

        DWORD wait = timeout;
        if (timeout != INFINITE)
        {
            const std::int64_t spent = (bootClockMicroseconds() - start) / 1000;
            wait = spent >= timeout ? 0 : timeout - static_cast<DWORD>(spent);
        }
        if (cancelledSince(handle, cancelsAtStart))
            return SCARD_E_CANCELLED;
        result = mCalls.getStatusChange(handle, cameOrWent ? 0 : std::min(wait, IN_USE_POLL_MS), states);
        // A reader went between the list and the wait: look again, but
        // only once for one list.
        if (result == SCARD_E_UNKNOWN_READER && readers != listAtUnknownReader)
        {
            listAtUnknownReader = readers;
            continue;
        }
        if (result == SCARD_E_TIMEOUT)
        {
            if (!inUseChanged(handle, states))
            {
                if (!cameOrWent)
                {
                    if (wait <= IN_USE_POLL_MS)
                        return result;
                    continue;
                }
                for (auto& state : states)
                    state.eventState = state.currentState;
            }
            result = SCARD_S_SUCCESS;
        }
        if (result != SCARD_S_SUCCESS)
            return result;
        bool changed = cameOrWent;
        for (DWORD i = 0; i < readerCount; ++i)
            changed = changed || (listed[i] != NOT_LISTED &&
                                  (states[listed[i]].eventState & SCARD_STATE_CHANGED) != 0);
        // Only the list of readers changed: look the names up again and wait on.
        if (!changed && readerCount != 0)
            continue;
        for (DWORD i = 0; i < readerCount; ++i)
        {
            SCARD_READERSTATEW& out = readerStates[i];
            const bool knownAsUnknown = (out.dwCurrentState & SCARD_STATE_UNKNOWN) != 0;
            if (listed[i] == NOT_LISTED)
            {
                out.dwEventState = SCARD_STATE_UNKNOWN | (knownAsUnknown ? 0 : SCARD_STATE_CHANGED);
                out.cbAtr = 0;
                continue;
            }
            const pcsclite::ReaderState& state = states[listed[i]];
            out.dwEventState = state.eventState | (knownAsUnknown ? SCARD_STATE_CHANGED : 0);
            out.cbAtr = static_cast<DWORD>(std::min<std::size_t>(state.atr.size(), SCARD_ATR_LENGTH));
            if (out.cbAtr != 0)   // an empty vector's data may be null
                std::memcpy(out.rgbAtr, state.atr.data(), out.cbAtr);
        }
        return SCARD_S_SUCCESS;
    }
}

bool PcscLiteService::inUseChanged(pcsclite::Context context, std::vector<pcsclite::ReaderState>& states)
{
    constexpr std::uint32_t USE_BITS = SCARD_STATE_INUSE | SCARD_STATE_EXCLUSIVE;
    std::vector<pcsclite::ReaderState> fresh(states);
    for (auto& state : fresh)
        state.currentState = SCARD_STATE_UNAWARE;
    if (mCalls.getStatusChange(context, 0, fresh) != SCARD_S_SUCCESS)
        return false;
    bool changed = false;
    // The last entry is the notification reader, whose count of readers
    // the caller's wait goes on to watch.
    for (std::size_t i = 0; i + 1 < fresh.size(); ++i)
    {
        if (((fresh[i].eventState ^ states[i].currentState) & USE_BITS) == 0)
            continue;
        states[i].eventState = fresh[i].eventState | SCARD_STATE_CHANGED;
        states[i].atr = fresh[i].atr;
        changed = true;
    }
    // A reader whose use did not change reports what the caller knows.
    for (std::size_t i = 0; changed && i + 1 < fresh.size(); ++i)
        if ((states[i].eventState & SCARD_STATE_CHANGED) == 0)
        {
            states[i].eventState = states[i].currentState;
            states[i].atr = fresh[i].atr;
        }
    return changed;
}

} // namespace platform::tray
