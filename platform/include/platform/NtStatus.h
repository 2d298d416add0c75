#pragma once

// Status values of the system's kernel side that a driver may complete a
// request with. The framework takes them where it takes a result: both are
// 32-bit signed values, and both have bit 31 set for a failure.

#include <platform/Win32Types.h>

using NTSTATUS = LONG;

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120);
constexpr NTSTATUS STATUS_NO_MEDIA = static_cast<NTSTATUS>(0xC0000178);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = static_cast<NTSTATUS>(0xC0000184);
