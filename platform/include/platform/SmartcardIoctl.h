#pragma once

// The smart card reader driver interface: the reader's device interface, its
// I/O control codes, attribute ids, reader states, protocols and power codes,
// and the header in front of every APDU that TRANSMIT carries.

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

// An attribute id:
//   bits 16..31  attribute class
//   bits  0..15  tag within the class
constexpr ULONG SCARD_ATTR_VALUE(ULONG attributeClass, ULONG tag)
{
    return (attributeClass << 16) | tag;
}

constexpr ULONG SCARD_CLASS_VENDOR_INFO = 1;
constexpr ULONG SCARD_CLASS_MECHANICAL = 6;
constexpr ULONG SCARD_CLASS_IFD_PROTOCOL = 8;
constexpr ULONG SCARD_CLASS_ICC_STATE = 9;
constexpr ULONG SCARD_CLASS_SYSTEM = 0x7FFF;

constexpr ULONG SCARD_ATTR_VENDOR_NAME = SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0100);           // 0x00010100
constexpr ULONG SCARD_ATTR_VENDOR_IFD_TYPE = SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0101);       // 0x00010101
constexpr ULONG SCARD_ATTR_CHARACTERISTICS = SCARD_ATTR_VALUE(SCARD_CLASS_MECHANICAL, 0x0150);        // 0x00060150
constexpr ULONG SCARD_ATTR_CURRENT_PROTOCOL_TYPE = SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0201); // 0x00080201
constexpr ULONG SCARD_ATTR_ATR_STRING = SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0303);              // 0x00090303
constexpr ULONG SCARD_ATTR_DEVICE_UNIT = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0001);                // 0x7FFF0001
constexpr ULONG SCARD_ATTR_DEVICE_IN_USE = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0002);              // 0x7FFF0002
constexpr ULONG SCARD_ATTR_DEVICE_FRIENDLY_NAME_A = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0003);     // 0x7FFF0003
constexpr ULONG SCARD_ATTR_DEVICE_FRIENDLY_NAME_W = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0005);     // 0x7FFF0005

// The reader's state as IOCTL_SMARTCARD_GET_STATE reports it.
constexpr ULONG SCARD_UNKNOWN = 0;
constexpr ULONG SCARD_ABSENT = 1;     // no card in the reader
constexpr ULONG SCARD_PRESENT = 2;    // a card, not in position for use
constexpr ULONG SCARD_SWALLOWED = 3;  // a card in position, not powered
constexpr ULONG SCARD_POWERED = 4;    // powered, no protocol chosen
constexpr ULONG SCARD_NEGOTIABLE = 5; // reset, awaiting a protocol choice
constexpr ULONG SCARD_SPECIFIC = 6;   // reset, a protocol chosen

// Protocols, as bits of a mask.
constexpr ULONG SCARD_PROTOCOL_UNDEFINED = 0;
constexpr ULONG SCARD_PROTOCOL_T0 = 0x1;
constexpr ULONG SCARD_PROTOCOL_T1 = 0x2;
constexpr ULONG SCARD_PROTOCOL_RAW = 0x10000;

// The codes of IOCTL_SMARTCARD_POWER.
constexpr ULONG SCARD_POWER_DOWN = 0;
constexpr ULONG SCARD_COLD_RESET = 1;
constexpr ULONG SCARD_WARM_RESET = 2;

// The protocol header in front of the APDU of a TRANSMIT request and of the
// response APDU in its output, 8 bytes, little-endian:
//   0..3  dwProtocol   the protocol (SCARD_PROTOCOL_T1)
//   4..7  cbPciLength  the header's own length, 8 without protocol data
struct SCARD_IO_REQUEST
{
    DWORD dwProtocol;
    DWORD cbPciLength;
};
static_assert(sizeof(SCARD_IO_REQUEST) == 8, "the header is two 32-bit fields");
