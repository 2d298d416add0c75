#pragma once

// Helpers for writing and holding objects of the component object model:
// a counted pointer and a base that implements the three operations of
// IUnknown for a list of interfaces.

#include <platform/Com.h>

#include <atomic>
#include <cstddef>
#include <tuple>
#include <utility>

namespace platform {

/// A counted reference to an interface or object: copying adds a reference,
/// destroying or resetting releases it. Not thread-safe itself; the object's
/// count is.
template <class T>
class ComPtr
{
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    /// Takes a reference of its own on p.
    explicit ComPtr(T* p) : mPointer(p)
    {
        if (mPointer != nullptr)
            mPointer->AddRef();
    }
    /// Takes over a reference that the caller already holds.
    static ComPtr adopt(T* p)
    {
        ComPtr result;
        result.mPointer = p;
        return result;
    }
    ComPtr(const ComPtr& other) : ComPtr(other.mPointer) {}
    ComPtr(ComPtr&& other) noexcept : mPointer(std::exchange(other.mPointer, nullptr)) {}
    ComPtr& operator=(const ComPtr& other)
    {
        ComPtr(other).swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept
    {
        ComPtr(std::move(other)).swap(*this);
        return *this;
    }
    ~ComPtr() { reset(); }

    void reset()
    {
        if (T* p = std::exchange(mPointer, nullptr))
            p->Release();
    }
    /// Gives up the reference without releasing it.
    T* detach() { return std::exchange(mPointer, nullptr); }
    /// Releases the current reference and returns the slot for an out
    /// parameter that hands over a reference.
    T** put()
    {
        reset();
        return &mPointer;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }
    void swap(ComPtr& other) noexcept { std::swap(mPointer, other.mPointer); }

    T* get() const { return mPointer; }
    T* operator->() const { return mPointer; }
    T& operator*() const { return *mPointer; }
    explicit operator bool() const { return mPointer != nullptr; }

    /// The object's interface I, or null when it has none.
    template <class I>
    ComPtr<I> as() const
    {
        ComPtr<I> result;
        if (mPointer != nullptr)
            mPointer->QueryInterface(I::iid(), result.putVoid());
        return result;
    }

private:
    T* mPointer = nullptr;
};

template <class T, class U>
bool operator==(const ComPtr<T>& a, const ComPtr<U>& b)
{
    return a.get() == b.get();
}

/// Implements IUnknown for an object with the given interfaces. The count
/// starts at 1, owned by whoever made the object (see makeComObject); it is
/// atomic, so references may be taken and dropped on any thread. The last
/// Release deletes the object. QueryInterface answers IID_IUnknown (always
/// with the same pointer, the object's identity) and the id of each listed
/// interface.
template <class... Interfaces>
class ComObject : public Interfaces...
{
public:
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (riid == IID_IUnknown)
            *object = identity();
        else
            ((*object == nullptr && riid == Interfaces::iid()
                  ? static_cast<void>(*object = static_cast<Interfaces*>(this))
                  : static_cast<void>(0)),
             ...);
        if (*object == nullptr)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

    ULONG AddRef() override { return mReferences.fetch_add(1, std::memory_order_relaxed) + 1; }

    ULONG Release() override
    {
        const ULONG left = mReferences.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
        {
            finalRelease();
            delete this;
        }
        return left;
    }

    /// A snapshot; other threads may change it at once.
    ULONG referenceCount() const { return mReferences.load(std::memory_order_acquire); }

    IUnknown* identity()
    {
        using FirstInterface = std::tuple_element_t<0, std::tuple<Interfaces...>>;
        return static_cast<FirstInterface*>(this);
    }

protected:
    ComObject() = default;
    virtual ~ComObject() = default;
    /// Runs once when the last reference is gone, while the object is still
    /// whole, just before it is deleted.
    virtual void finalRelease() {}

private:
    std::atomic<ULONG> mReferences{1};
};

/// A new object, its first reference owned by the returned pointer.
template <class T, class... Args>
ComPtr<T> makeComObject(Args&&... args)
{
    return ComPtr<T>::adopt(new T(std::forward<Args>(args)...));
}

} // namespace platform
