#pragma once

// The pipe on which the reader driver sends the card state to the status tray
// program. The driver and the tray program both include this header, and
// nothing else of each other: constants only.
//
// The name is "\\.\pipe\ksPcscQZMsg_" followed by one fixed GUID of ours in
// its 36-character text form (upper-case, groups 8-4-4-4-12, no braces). The
// driver opens it with the narrow name, the tray program serves it with the
// wide one; both hold the same ASCII text, so they name the same pipe.

#include <platform/Win32Types.h>

#define KS_CARD_STATE_PIPE_GUID "AF902200-DBCD-4321-A34E-60BC0FF170BC"

namespace kestrova::windows::pcsc {

inline constexpr char CARD_STATE_PIPE_GUID[] = KS_CARD_STATE_PIPE_GUID;
inline constexpr char CARD_STATE_PIPE_NAME[] = "\\\\.\\pipe\\ksPcscQZMsg_" KS_CARD_STATE_PIPE_GUID;
/// The same name for the platform's wide-character calls (LPCWSTR).
inline constexpr WCHAR CARD_STATE_PIPE_NAME_W[] = u"\\\\.\\pipe\\ksPcscQZMsg_" KS_CARD_STATE_PIPE_GUID;

} // namespace kestrova::windows::pcsc

#undef KS_CARD_STATE_PIPE_GUID
