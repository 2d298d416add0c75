#pragma once

// The component-server part of the platform's active template library: the
// class factory, the object map and the module object through which a
// component library serves its class-object export.
//
//     class CMyObject : public CComObjectRootEx<CComMultiThreadModel>,
//                       public CComCoClass<CMyObject, &CLSID_MyObject>,
//                       public IMyInterface
//     { ... };
//
//     BEGIN_OBJECT_MAP(ObjectMap)
//         OBJECT_ENTRY(CLSID_MyObject, CMyObject)
//     END_OBJECT_MAP()
//
//     class CMyModule : public CAtlDllModuleT<CMyModule>
//     {
//     public:
//         CMyModule() : CAtlDllModuleT<CMyModule>(ObjectMap) {}
//     };
//
//     CMyModule gModule;
//     HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object)
//     {
//         return gModule.DllGetClassObject(clsid, riid, object);
//     }

#include <platform/Atl.h>

#include <mutex>
#include <new>

/// Makes an object and hands out its interface riid: pv is passed to the
/// object's SetVoid (a class factory takes the creator of its objects
/// there). E_POINTER for a null ppv.
using _ATL_CREATORFUNC = HRESULT (*)(void* pv, REFIID riid, LPVOID* ppv);

/// The creator of objects of T1, a CComObject<...>.
template <class T1>
class CComCreator
{
public:
    static HRESULT CreateInstance(void* pv, REFIID riid, LPVOID* ppv)
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        T1* object = nullptr;
        HRESULT hr = T1::CreateInstance(&object);
        if (FAILED(hr))
            return hr;
        object->SetVoid(pv);
        // A refused interface leaves the count at 0 again: the object goes.
        object->AddRef();
        hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
};

/// The class factory of one class: it makes objects through the creator
/// that it was given. No exception leaves CreateInstance, since a caller of
/// the component object model cannot take one: a constructor that throws
/// std::bad_alloc gives E_OUTOFMEMORY, any other exception E_FAIL.
class CComClassFactory : public CComObjectRootEx<CComMultiThreadModel>, public IClassFactory
{
public:
    BEGIN_COM_MAP(CComClassFactory)
        COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()

    void SetVoid(void* pv) { m_pfnCreateInstance = reinterpret_cast<_ATL_CREATORFUNC>(pv); }

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        if (m_pfnCreateInstance == nullptr)
            return E_UNEXPECTED;
        try
        {
            return m_pfnCreateInstance(nullptr, riid, object);
        }
        catch (const std::bad_alloc&)
        {
            return E_OUTOFMEMORY;
        }
        catch (...)
        {
            return E_FAIL;
        }
    }

    /// Nothing asks the library whether it may be unloaded, so there is no
    /// lock count to keep.
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    _ATL_CREATORFUNC m_pfnCreateInstance = nullptr;
};

/// Makes a class creatable through an object map under the class id.
template <class T, const CLSID* pclsid>
class CComCoClass
{
public:
    using _ClassFactoryCreatorClass = CComCreator<CComObject<CComClassFactory>>;
    using _CreatorClass = CComCreator<CComObject<T>>;

    static const CLSID& GetObjectCLSID() { return *pclsid; }
};

/// One creatable class of a module.
struct _ATL_OBJMAP_ENTRY
{
    const CLSID* pclsid;                 // null ends the map
    _ATL_CREATORFUNC pfnGetClassObject;  // makes the class factory
    _ATL_CREATORFUNC pfnCreateInstance;  // makes an object; the factory's creator
    IUnknown* pCF;                       // the cached class factory, made at first use
};

#define BEGIN_OBJECT_MAP(name) static _ATL_OBJMAP_ENTRY name[] = {
#define OBJECT_ENTRY(clsid, Class)                                                             \
    {&clsid, Class::_ClassFactoryCreatorClass::CreateInstance,                                 \
     Class::_CreatorClass::CreateInstance, nullptr},
#define END_OBJECT_MAP()                                                                       \
    {nullptr, nullptr, nullptr, nullptr}                                                       \
    }                                                                                          \
    ;

/// The module object of a component library: one global instance, which
/// serves the library's class-object export from its object map. Each
/// class's factory is made at its first request and cached until the module
/// goes. Thread-safe.
template <class T>
class CAtlDllModuleT
{
public:
    /// objectMap must outlive the module.
    explicit CAtlDllModuleT(_ATL_OBJMAP_ENTRY* objectMap) : m_pObjMap(objectMap) {}
    ~CAtlDllModuleT()
    {
        for (_ATL_OBJMAP_ENTRY* entry = m_pObjMap; entry->pclsid != nullptr; ++entry)
            if (IUnknown* factory = entry->pCF)
            {
                entry->pCF = nullptr;
                factory->Release();
            }
    }
    CAtlDllModuleT(const CAtlDllModuleT&) = delete;
    CAtlDllModuleT& operator=(const CAtlDllModuleT&) = delete;

    /// The module's part of the library's entry function. Nothing of its
    /// set-up can fail, so the result is TRUE for every reason.
    BOOL DllMain(DWORD, LPVOID) { return TRUE; }

    /// The class factory of a class of the map, asked for its interface
    /// riid. E_POINTER for a null object, CLASS_E_CLASSNOTAVAILABLE for a
    /// class id that the map does not hold (nothing is made then).
    HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object)
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        for (_ATL_OBJMAP_ENTRY* entry = m_pObjMap; entry->pclsid != nullptr; ++entry)
        {
            if (*entry->pclsid != clsid)
                continue;
            CComPtr<IUnknown> factory;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (entry->pCF == nullptr)
                {
                    const HRESULT hr =
                        entry->pfnGetClassObject(reinterpret_cast<void*>(entry->pfnCreateInstance),
                                                 IID_IUnknown, reinterpret_cast<void**>(&entry->pCF));
                    if (FAILED(hr))
                        return hr;
                }
                factory = CComPtr<IUnknown>(entry->pCF);
            }
            return factory->QueryInterface(riid, object);
        }
        return CLASS_E_CLASSNOTAVAILABLE;
    }

private:
    _ATL_OBJMAP_ENTRY* m_pObjMap;
    std::mutex m_mutex; // guards the map's cached factories
};
