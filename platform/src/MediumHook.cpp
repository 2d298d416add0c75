#include <platform/MediumHook.h>

#include "PathResolution.h"

#include <map>
#include <mutex>

namespace {

std::mutex gHooksMutex;
std::map<std::string, std::shared_ptr<platform::MediumHook>> gHooks;   // by normalised root

} // namespace

namespace platform {

DWORD MediumHook::beforeOpen(const std::string&, bool)
{
    return ERROR_SUCCESS;
}

void MediumHook::afterOpen(const std::string&, bool)
{
}

DWORD MediumHook::beforeRead(const std::string&, std::uint64_t, std::size_t)
{
    return ERROR_SUCCESS;
}

DWORD MediumHook::beforeWrite(const std::string&, std::uint64_t, std::size_t)
{
    return ERROR_SUCCESS;
}

void MediumHook::afterWrite(const std::string&, std::uint64_t, const std::uint8_t*, std::size_t)
{
}

void MediumHook::afterClose(const std::string&)
{
}

DWORD MediumHook::beforeDelete(const std::string&)
{
    return ERROR_SUCCESS;
}

void MediumHook::afterDelete(const std::string&)
{
}

void setMediumHook(const std::string& rootDirectory, std::shared_ptr<MediumHook> hook)
{
    const std::string root = detail::normalizeRoot(rootDirectory);
    std::lock_guard<std::mutex> lock(gHooksMutex);
    if (hook)
        gHooks[root] = std::move(hook);
    else
        gHooks.erase(root);
}

namespace detail {

std::shared_ptr<MediumHook> findMediumHook(const std::string& absoluteHostPath,
                                           std::string& relative)
{
    std::lock_guard<std::mutex> lock(gHooksMutex);
    // The longest root that covers the path wins (roots may nest).
    const std::pair<const std::string, std::shared_ptr<MediumHook>>* best = nullptr;
    for (const auto& entry : gHooks)
    {
        const std::string& root = entry.first;
        const std::string prefix = root == "/" ? root : root + "/";
        const bool covers = absoluteHostPath == root ||
                            absoluteHostPath.compare(0, prefix.size(), prefix) == 0;
        if (covers && (best == nullptr || root.size() > best->first.size()))
            best = &entry;
    }
    if (best == nullptr)
    {
        relative.clear();
        return nullptr;
    }
    const std::string prefix = best->first == "/" ? best->first : best->first + "/";
    relative = absoluteHostPath.size() > prefix.size() ? absoluteHostPath.substr(prefix.size())
                                                       : std::string();
    return best->second;
}

} // namespace detail
} // namespace platform
