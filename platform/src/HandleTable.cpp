#include <platform/HandleTable.h>

#include <atomic>
#include <map>
#include <mutex>

namespace platform {

namespace {

struct Table
{
    std::mutex mutex;
    std::map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
};

Table& table()
{
    // Never destroyed: the threads of a driver library, and the exit-time
    // destructors of libraries loaded after this one, may still use it
    // while the process ends.
    static Table* const instance = new Table;
    return *instance;
}

std::atomic<std::uintptr_t> gNextHandle{0x1000};

} // namespace

HANDLE HandleTable::newHandleValue()
{
    return reinterpret_cast<HANDLE>(gNextHandle.fetch_add(4));
}

HANDLE HandleTable::insert(std::shared_ptr<KernelObject> object)
{
    const HANDLE handle = newHandleValue();
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.objects.emplace(reinterpret_cast<std::uintptr_t>(handle), std::move(object));
    return handle;
}

std::shared_ptr<KernelObject> HandleTable::find(HANDLE handle)
{
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto found = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == t.objects.end() ? nullptr : found->second;
}

std::shared_ptr<KernelObject> HandleTable::remove(HANDLE handle)
{
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto found = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == t.objects.end())
        return nullptr;
    auto object = std::move(found->second);
    t.objects.erase(found);
    return object;
}

} // namespace platform
