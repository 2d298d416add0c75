#pragma once

// Test control: the class object of a driver that a test builds, for the
// driver host to start it in-process or from a test library.

#include <platform/ComObject.h>

namespace platform::testing {

/// Makes a new Driver for each CreateInstance; refuses aggregation.
template <class Driver>
class DriverClassFactory final : public ComObject<IClassFactory>
{
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        return makeComObject<Driver>()->QueryInterface(riid, object);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

/// What a driver library's DllGetClassObject does for its one class: the
/// interface riid of Driver's class factory when clsid is driverClass,
/// CLASS_E_CLASSNOTAVAILABLE for any other class.
template <class Driver>
HRESULT driverClassObject(REFCLSID driverClass, REFCLSID clsid, REFIID riid, LPVOID* object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (clsid != driverClass)
        return CLASS_E_CLASSNOTAVAILABLE;
    return makeComObject<DriverClassFactory<Driver>>()->QueryInterface(riid, object);
}

} // namespace platform::testing
