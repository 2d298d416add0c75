#pragma once

// The smart card reader's device interface and its I/O control codes.

#include <platform/Com.h>

// The device interface class under which the system finds smart card readers.
constexpr GUID GUID_DEVINTERFACE_SMARTCARD_READER = {
    0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

// An I/O control code:
//   bits 16..31  device type
//   bits 14..15  required access
//   bits  2..13  function number
//   bits  0..1   transfer method
constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access)
{
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

constexpr ULONG FILE_DEVICE_SMARTCARD = 0x31;
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG FILE_ANY_ACCESS = 0;

constexpr ULONG SCARD_CTL_CODE(ULONG function)
{
    return CTL_CODE(FILE_DEVICE_SMARTCARD, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

constexpr ULONG IOCTL_SMARTCARD_POWER = SCARD_CTL_CODE(1);           // 0x310004
constexpr ULONG IOCTL_SMARTCARD_GET_ATTRIBUTE = SCARD_CTL_CODE(2);   // 0x310008
constexpr ULONG IOCTL_SMARTCARD_SET_ATTRIBUTE = SCARD_CTL_CODE(3);   // 0x31000C
constexpr ULONG IOCTL_SMARTCARD_CONFISCATE = SCARD_CTL_CODE(4);      // 0x310010
constexpr ULONG IOCTL_SMARTCARD_TRANSMIT = SCARD_CTL_CODE(5);        // 0x310014
constexpr ULONG IOCTL_SMARTCARD_EJECT = SCARD_CTL_CODE(6);           // 0x310018
constexpr ULONG IOCTL_SMARTCARD_SWALLOW = SCARD_CTL_CODE(7);         // 0x31001C
constexpr ULONG IOCTL_SMARTCARD_IS_PRESENT = SCARD_CTL_CODE(10);     // 0x310028
constexpr ULONG IOCTL_SMARTCARD_IS_ABSENT = SCARD_CTL_CODE(11);      // 0x31002C
constexpr ULONG IOCTL_SMARTCARD_SET_PROTOCOL = SCARD_CTL_CODE(12);   // 0x310030
constexpr ULONG IOCTL_SMARTCARD_GET_STATE = SCARD_CTL_CODE(14);      // 0x310038
constexpr ULONG IOCTL_SMARTCARD_GET_LAST_ERROR = SCARD_CTL_CODE(15); // 0x31003C
constexpr ULONG IOCTL_SMARTCARD_GET_PERF_CNTR = SCARD_CTL_CODE(16);  // 0x310040
