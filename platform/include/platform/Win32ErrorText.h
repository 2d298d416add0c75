#pragma once

// The system's one-line text for a last-error code, in the shape of the
// Win32 message formatter. Only system texts are served, in one language:
// the caller asks with FORMAT_MESSAGE_FROM_SYSTEM and lets the call allocate
// the text (FORMAT_MESSAGE_ALLOCATE_BUFFER, freed with LocalFree) or passes
// a buffer of its own. An unknown code has no text: the call returns 0.

#include <platform/Win32Types.h>

using HLOCAL = void*;

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

/// Writes the text of messageId and returns its length in characters, the
/// terminating zero not counted; 0 when there is none (last error
/// ERROR_MR_MID_NOT_FOUND), when the flags ask for anything but a system
/// text (ERROR_INVALID_PARAMETER) or when the caller's buffer is too small
/// (ERROR_INSUFFICIENT_BUFFER). With FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer
/// points to an LPSTR that receives the text, which the caller frees with
/// LocalFree. The texts have no line breaks; source, language and arguments
/// are ignored.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                     DWORD size, void* arguments);

/// Frees a text allocated by FormatMessageA; returns nullptr on success.
HLOCAL LocalFree(HLOCAL memory);
