#pragma once

// The few class templates of the platform's active template library that
// the driver's COM objects are written with: the thread model, the object
// root with its reference count, the interface map, the creatable object and
// the counted pointer.
//
//     class CMyQueue : public CComObjectRootEx<CComMultiThreadModel>,
//                      public IQueueCallbackDeviceIoControl
//     {
//     public:
//         BEGIN_COM_MAP(CMyQueue)
//             COM_INTERFACE_ENTRY(IQueueCallbackDeviceIoControl)
//         END_COM_MAP()
//         ...
//     };
//
//     CComObject<CMyQueue>* queue = nullptr;
//     HRESULT hr = CComObject<CMyQueue>::CreateInstance(&queue); // count 0

#include <platform/ComObject.h>

#include <atomic>
#include <new>

/// Reference counts that any thread may change at once.
class CComMultiThreadModel
{
public:
    static ULONG Increment(std::atomic<ULONG>* count)
    {
        return count->fetch_add(1, std::memory_order_relaxed) + 1;
    }
    /// The release that brings the count to 0 sees every write made before
    /// the other releases.
    static ULONG Decrement(std::atomic<ULONG>* count)
    {
        return count->fetch_sub(1, std::memory_order_acq_rel) - 1;
    }
};

/// The root of a COM object: its reference count, and the hooks that
/// CComObject calls after construction and before destruction.
template <class ThreadModel>
class CComObjectRootEx
{
public:
    CComObjectRootEx() = default;
    CComObjectRootEx(const CComObjectRootEx&) = delete;
    CComObjectRootEx& operator=(const CComObjectRootEx&) = delete;

    ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
    ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }

    /// Runs once the object is built; a failure destroys it again.
    HRESULT FinalConstruct() { return S_OK; }
    /// Runs when the last reference goes, before the destructor.
    void FinalRelease() {}
    /// Takes what the object's creator passes on; a class factory keeps the
    /// creator of its objects here (see platform/AtlModule.h).
    void SetVoid(void*) {}

protected:
    ~CComObjectRootEx() = default;

    std::atomic<ULONG> m_dwRef{0};
};

// The interface map of a class: the interfaces that QueryInterface hands
// out, the first also as the object's IUnknown. It declares IUnknown's three
// operations once for the class (CComObject implements them), so that a
// pointer to the class reaches them without naming one of its interfaces.
#define BEGIN_COM_MAP(Class)                                                                   \
public:                                                                                        \
    HRESULT QueryInterface(REFIID riid, void** object) override = 0;                           \
    ULONG AddRef() override = 0;                                                               \
    ULONG Release() override = 0;                                                              \
    /** The interface with the id, counted; E_NOINTERFACE and null for others. */              \
    HRESULT _InternalQueryInterface(REFIID riid, void** object)                                \
    {                                                                                          \
        if (object == nullptr)                                                                 \
            return E_POINTER;                                                                  \
        *object = nullptr;                                                                     \
        IUnknown* unknown = nullptr;

#define COM_INTERFACE_ENTRY(Interface)                                                         \
        if (unknown == nullptr)                                                                \
            unknown = static_cast<Interface*>(this);                                           \
        if (*object == nullptr && IsEqualGUID(riid, Interface::iid()))                         \
            *object = static_cast<Interface*>(this);

#define END_COM_MAP()                                                                          \
        if (*object == nullptr && IsEqualGUID(riid, IID_IUnknown))                             \
            *object = unknown;                                                                 \
        if (*object == nullptr)                                                                \
            return E_NOINTERFACE;                                                              \
        this->InternalAddRef();                                                                \
        return S_OK;                                                                           \
    }

/// A creatable object of a class with an interface map: it implements
/// IUnknown over the class's count and map, and deletes itself with the last
/// Release.
template <class Base>
class CComObject final : public Base
{
public:
    /// A new object with the count 0, FinalConstruct run; the caller takes
    /// the first reference. E_POINTER for a null out pointer, E_OUTOFMEMORY
    /// when there is no memory for it, FinalConstruct's failure (the object
    /// is deleted then). Exceptions of the class's constructor pass on.
    static HRESULT CreateInstance(CComObject<Base>** object)
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        auto* created = new (std::nothrow) CComObject<Base>();
        if (created == nullptr)
            return E_OUTOFMEMORY;
        // References taken and dropped inside FinalConstruct must not
        // destroy the object.
        created->InternalAddRef();
        const HRESULT hr = created->FinalConstruct();
        created->InternalRelease();
        if (FAILED(hr))
        {
            delete created;
            return hr;
        }
        *object = created;
        return hr;
    }

    HRESULT QueryInterface(REFIID riid, void** object) override
    {
        return this->_InternalQueryInterface(riid, object);
    }
    ULONG AddRef() override { return this->InternalAddRef(); }
    ULONG Release() override
    {
        const ULONG left = this->InternalRelease();
        if (left == 0)
        {
            this->FinalRelease();
            delete this;
        }
        return left;
    }

private:
    CComObject() = default;
    ~CComObject() = default;
};

/// A counted pointer: the platform's own, under the library's name.
template <class T>
using CComPtr = platform::ComPtr<T>;
