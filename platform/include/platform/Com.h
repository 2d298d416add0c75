#pragma once

// The component object model as the driver framework and the driver library
// meet through it: interface ids, result codes, the base interface with its
// reference count, the class factory and the library's class-object export.

#include <platform/Win32Error.h>
#include <platform/Win32Types.h>

#include <optional>
#include <string>

// A GUID in its in-memory layout:
//   0..3   Data1, 32-bit
//   4..5   Data2, 16-bit
//   6..7   Data3, 16-bit
//   8..15  Data4, 8 bytes in text order
struct GUID
{
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

constexpr bool IsEqualGUID(REFGUID a, REFGUID b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}

constexpr bool operator==(REFGUID a, REFGUID b)
{
    return IsEqualGUID(a, b);
}

constexpr bool operator!=(REFGUID a, REFGUID b)
{
    return !IsEqualGUID(a, b);
}

// Results are 32-bit signed values: bit 31 set means failure, bits 16..26
// the facility, bits 0..15 the code.
using HRESULT = LONG;

constexpr bool SUCCEEDED(HRESULT hr)
{
    return hr >= 0;
}

constexpr bool FAILED(HRESULT hr)
{
    return hr < 0;
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);

constexpr DWORD FACILITY_WIN32 = 7;

/// A Win32 error code as a result: 0x8007xxxx for codes above 0, the code
/// itself for 0 (and for values that already are results).
constexpr HRESULT HRESULT_FROM_WIN32(DWORD error)
{
    return static_cast<HRESULT>(error) <= 0
               ? static_cast<HRESULT>(error)
               : static_cast<HRESULT>((error & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

// The base interface. Every object counts its references; the last Release
// destroys it. QueryInterface hands out a counted pointer to the interface
// with the given id, or E_NOINTERFACE and a null pointer.
constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown
{
    static constexpr const IID& iid() { return IID_IUnknown; }

    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IClassFactory : public IUnknown
{
    static constexpr const IID& iid() { return IID_IClassFactory; }

    /// outer must be null: the objects here do not aggregate
    /// (CLASS_E_NOAGGREGATION otherwise).
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

// The class-object export of a component library. A null out pointer gives
// E_POINTER, an unknown class id CLASS_E_CLASSNOTAVAILABLE.
extern "C" __attribute__((visibility("default")))
HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object);

namespace platform {

/// "{50DD5230-BA8A-11D1-BF5D-0000F805F530}": upper-case hex in braces.
std::string guidToString(REFGUID guid);
/// Reads the form that guidToString writes, braces optional, either case;
/// nullopt for anything else.
std::optional<GUID> guidFromString(const std::string& text);

} // namespace platform
