#pragma once

// The platform's smart card service, as far as a program watches a reader
// with it. On Linux the service is pcsc-lite (pcscd); its readers carry slot
// numbers after their friendly name ("kestrova Tessaline 0001 0 00 00"), so
// a reader asked for by its name without them ("kestrova Tessaline 0001 0")
// is the one whose name is that text followed by the numbers. Tests put a
// scripted service behind the same calls (SmartcardService.h).

#include <platform/Win32Types.h>

using SCARDCONTEXT = ULONG_PTR;
using LPSCARDCONTEXT = SCARDCONTEXT*;

constexpr DWORD SCARD_SCOPE_USER = 0;
constexpr DWORD SCARD_SCOPE_SYSTEM = 2;

constexpr LONG SCARD_S_SUCCESS = 0;
constexpr LONG SCARD_F_INTERNAL_ERROR = static_cast<LONG>(0x80100001);
constexpr LONG SCARD_E_CANCELLED = static_cast<LONG>(0x80100002);
constexpr LONG SCARD_E_INVALID_HANDLE = static_cast<LONG>(0x80100003);
constexpr LONG SCARD_E_INVALID_PARAMETER = static_cast<LONG>(0x80100004);
constexpr LONG SCARD_E_NO_MEMORY = static_cast<LONG>(0x80100006);
constexpr LONG SCARD_E_UNKNOWN_READER = static_cast<LONG>(0x80100009);
constexpr LONG SCARD_E_TIMEOUT = static_cast<LONG>(0x8010000A);
constexpr LONG SCARD_E_INVALID_VALUE = static_cast<LONG>(0x80100011);
constexpr LONG SCARD_E_NO_SERVICE = static_cast<LONG>(0x8010001D);
constexpr LONG SCARD_E_SERVICE_STOPPED = static_cast<LONG>(0x8010001E);
constexpr LONG SCARD_E_NO_READERS_AVAILABLE = static_cast<LONG>(0x8010002E);

constexpr DWORD SCARD_STATE_UNAWARE = 0x00000000;
constexpr DWORD SCARD_STATE_IGNORE = 0x00000001;
constexpr DWORD SCARD_STATE_CHANGED = 0x00000002;
constexpr DWORD SCARD_STATE_UNKNOWN = 0x00000004;
constexpr DWORD SCARD_STATE_UNAVAILABLE = 0x00000008;
constexpr DWORD SCARD_STATE_EMPTY = 0x00000010;
constexpr DWORD SCARD_STATE_PRESENT = 0x00000020;
constexpr DWORD SCARD_STATE_ATRMATCH = 0x00000040;
constexpr DWORD SCARD_STATE_EXCLUSIVE = 0x00000080;
constexpr DWORD SCARD_STATE_INUSE = 0x00000100;
constexpr DWORD SCARD_STATE_MUTE = 0x00000200;
constexpr DWORD SCARD_STATE_UNPOWERED = 0x00000400;

constexpr DWORD SCARD_ATR_LENGTH = 36;

struct SCARD_READERSTATEW
{
    LPCWSTR szReader;
    LPVOID pvUserData;
    DWORD dwCurrentState;
    DWORD dwEventState;
    DWORD cbAtr;
    BYTE rgbAtr[SCARD_ATR_LENGTH];
};
using LPSCARD_READERSTATEW = SCARD_READERSTATEW*;

/// SCARD_E_NO_SERVICE when the service does not run.
LONG SCardEstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2,
                           LPSCARDCONTEXT context);
LONG SCardReleaseContext(SCARDCONTEXT context);

/// Waits until the state of one of the readers differs from its
/// dwCurrentState (SCARD_STATE_UNAWARE: at once), or timeout milliseconds
/// (INFINITE: no limit) pass (SCARD_E_TIMEOUT), or SCardCancel is called on
/// the context (SCARD_E_CANCELLED). dwEventState receives each reader's
/// state with SCARD_STATE_CHANGED where it differs. A reader that the
/// service does not list is no failure: it shows SCARD_STATE_UNKNOWN, and
/// a wait from that state goes on until the reader appears (a reader that
/// goes while waited for likewise ends the wait with SCARD_STATE_UNKNOWN).
LONG SCardGetStatusChangeW(SCARDCONTEXT context, DWORD timeout, LPSCARD_READERSTATEW readerStates,
                           DWORD readerCount);

/// Ends a wait of SCardGetStatusChangeW on the context.
LONG SCardCancel(SCARDCONTEXT context);
