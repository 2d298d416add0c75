#include "orvalstat.h"

namespace {

const WCHAR READER_NAME[] = u"kestrova Tessaline 0001 0";

// Between two tries at the smart card service: 50 steps of 100 ms, so that
// the end of the program is seen within a step.
constexpr int CONTEXT_RETRY_STEPS = 50;
constexpr DWORD CONTEXT_RETRY_STEP_MS = 100;

// Waits for the next try at the service; FALSE when the program ends meanwhile.
BOOL WaitBeforeRetry()
{
    for (int step = 0; step < CONTEXT_RETRY_STEPS; ++step)
    {
        if (!IsTrayRunning())
            return FALSE;
        Sleep(CONTEXT_RETRY_STEP_MS);
    }
    return IsTrayRunning();
}

// Failures after which the context is of no use any more.
bool ServiceGone(LONG result)
{
    return result == SCARD_E_NO_SERVICE || result == SCARD_E_SERVICE_STOPPED ||
           result == SCARD_E_INVALID_HANDLE;
}

void PublishContext(SCARDCONTEXT context)
{
    EnterCriticalSection(&trayLock);
    readerContext = context;
    LeaveCriticalSection(&trayLock);
}

void ReleaseReaderContext(SCARDCONTEXT context)
{
    PublishContext(0);
    SCardReleaseContext(context);
}

void TakeInUseState(DWORD eventState)
{
    EnterCriticalSection(&trayLock);
    inUseDriveIndex = (eventState & SCARD_STATE_INUSE) != 0 ? activeDriveIndex : NO_DRIVE;
    LeaveCriticalSection(&trayLock);
}

// A context with the reader's first state read into state; 0 when the
// service cannot be reached or cannot tell the state.
SCARDCONTEXT OpenReaderContext(SCARD_READERSTATEW& state)
{
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS ||
        context == 0)
        return 0;
    PublishContext(context);
    state = SCARD_READERSTATEW{};
    state.szReader = READER_NAME;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    if (SCardGetStatusChangeW(context, INFINITE, &state, 1) != SCARD_S_SUCCESS)
    {
        ReleaseReaderContext(context);
        return 0;
    }
    return context;
}

} // namespace

// The system error shows until the service has told the reader's state
// once. A service that is not there yet is tried again every few seconds,
// and one that goes away later is reached again the same way; meanwhile
// the icon keeps what it shows.
DWORD ReaderWatcherThread(LPVOID parameter)
{
    const HWND window = static_cast<HWND>(parameter);
    Sleep(100);
    EnterCriticalSection(&trayLock);
    systemError = 1;
    LeaveCriticalSection(&trayLock);

    bool firstTry = true;
    for (;;)
    {
        SCARD_READERSTATEW state{};
        const SCARDCONTEXT context = OpenReaderContext(state);
        if (context == 0)
        {
            if (firstTry)
                RedrawTrayIcon(window);   // shows the system error
            firstTry = false;
            if (!WaitBeforeRetry())
                return 0;
            continue;
        }
        firstTry = false;
        EnterCriticalSection(&trayLock);
        systemError = 0;
        LeaveCriticalSection(&trayLock);
        TakeInUseState(state.dwEventState);

        // Only the in-use bit counts; other changes of the reader's state
        // and failed calls are waited out, 100 ms apart.
        LONG result = SCARD_S_SUCCESS;
        while (!ServiceGone(result))
        {
            RedrawTrayIcon(window);
            for (;;)
            {
                if (!IsTrayRunning())
                {
                    ReleaseReaderContext(context);
                    return 0;
                }
                Sleep(100);
                const DWORD current = state.dwEventState;
                state.dwCurrentState = current;
                result = SCardGetStatusChangeW(context, INFINITE, &state, 1);
                if (result != SCARD_S_SUCCESS)
                {
                    state.dwEventState = current;
                    if (ServiceGone(result))
                        break;
                    continue;
                }
                if (((state.dwEventState ^ current) & SCARD_STATE_INUSE) != 0)
                    break;
            }
            if (result == SCARD_S_SUCCESS)
                TakeInUseState(state.dwEventState);
        }
        ReleaseReaderContext(context);
    }
}
