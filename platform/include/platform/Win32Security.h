#pragma once

// Security descriptors in their text form (SDDL), as a pipe server hands them
// to CreateNamedPipeW. Linux has no counterpart of the access lists on
// abstract sockets: a descriptor is parsed, checked and kept with the pipe it
// was given to, but not enforced (see the README).

#include <platform/Win32ErrorText.h>
#include <platform/Win32File.h>
#include <platform/Win32Types.h>

#include <optional>
#include <string>

using PSECURITY_DESCRIPTOR = void*;
using PULONG = ULONG*;

constexpr DWORD SDDL_REVISION_1 = 1;

/// Converts a descriptor text into a descriptor that the caller frees with
/// LocalFree; securityDescriptorSize, when not null, receives its size in
/// bytes. Fails with ERROR_INVALID_PARAMETER for a null text or out pointer
/// or a text that is not well-formed SDDL (components O:, G:, D: and S:, each
/// at most once; ACEs of the types A, D, OA, OD, AU, AL, OU, OL and ML with
/// known flags, rights as letter codes or a hexadecimal mask, object GUIDs
/// and SIDs as aliases or S-1-... forms), ERROR_UNKNOWN_REVISION for a
/// revision other than SDDL_REVISION_1.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR stringSecurityDescriptor,
                                                          DWORD stringSDRevision,
                                                          PSECURITY_DESCRIPTOR* securityDescriptor,
                                                          PULONG securityDescriptorSize);

namespace platform {

/// The text of a descriptor made by the conversion above; nullopt for a
/// null pointer or memory that holds no such descriptor.
std::optional<std::string> securityDescriptorText(PSECURITY_DESCRIPTOR descriptor);

} // namespace platform
