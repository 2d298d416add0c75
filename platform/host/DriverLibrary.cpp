#include <host/DriverLibrary.h>

#include <platform/UmdfFramework.h>
#include <platform/Win32Module.h>

#include <dlfcn.h>

namespace platform::host {

namespace {

void* resolve(void* handle, const std::string& path, const char* name)
{
    dlerror();
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr)
        throw DriverLoadError("driver library '" + path + "' does not export " + name);
    return symbol;
}

} // namespace

DriverLibrary::DriverLibrary(const std::string& path) : mPath(path)
{
    mHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (mHandle == nullptr)
    {
        const char* reason = dlerror();
        throw DriverLoadError("cannot load driver library '" + path +
                              "': " + (reason != nullptr ? reason : "unknown reason"));
    }
    try
    {
        mGetClassObject =
            reinterpret_cast<GetClassObjectFunction>(resolve(mHandle, path, "DllGetClassObject"));
        mVersion = static_cast<const UMDF_VERSION_DATA*>(
            resolve(mHandle, path, "Microsoft_WDF_UMDF_Version"));
        mEntry = reinterpret_cast<EntryFunction>(resolve(mHandle, path, "DllMain"));

        // Same major version, and no minor version newer than ours.
        if (mVersion->MajorNumber != UMDF_VERSION_MAJOR || mVersion->MinorNumber > UMDF_VERSION_MINOR)
            throw DriverLoadError("driver library '" + path + "' was built for framework version " +
                                  std::to_string(mVersion->MajorNumber) + "." +
                                  std::to_string(mVersion->MinorNumber) + "; this host provides " +
                                  std::to_string(UMDF_VERSION_MAJOR) + "." +
                                  std::to_string(UMDF_VERSION_MINOR));

        if (mEntry(mHandle, DLL_PROCESS_ATTACH, nullptr) == FALSE)
            throw DriverLoadError("driver library '" + path +
                                  "': DllMain refused the process attach");
    }
    catch (...)
    {
        dlclose(mHandle);
        throw;
    }
}

DriverLibrary::~DriverLibrary()
{
    if (mKeepLoaded)
        return;
    mEntry(mHandle, DLL_PROCESS_DETACH, nullptr);
    dlclose(mHandle);
}

HRESULT DriverLibrary::getClassObject(REFCLSID clsid, REFIID riid, void** object) const
{
    return mGetClassObject(clsid, riid, object);
}

} // namespace platform::host
