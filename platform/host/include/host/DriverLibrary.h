#pragma once

// A driver library loaded into the host process.

#include <platform/Umdf.h>

#include <stdexcept>
#include <string>

namespace platform::host {

/// A driver library that cannot be loaded or that refused to start; the
/// text says which library and why.
class DriverLoadError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// Loads a driver library, resolves its exports (DllGetClassObject,
/// Microsoft_WDF_UMDF_Version, DllMain), checks the framework version it was
/// built for and calls its entry function for process attach; the
/// destructor calls it for process detach and unloads the library. The
/// system's loader calls an entry function by itself; this platform's does
/// not, so the host does. Not thread-safe.
class DriverLibrary
{
public:
    /// DriverLoadError when the file cannot be loaded, an export is missing,
    /// the version does not fit this framework or the entry function
    /// refuses the attach; the library is unloaded again then.
    explicit DriverLibrary(const std::string& path);
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    HRESULT getClassObject(REFCLSID clsid, REFIID riid, void** object) const;
    const UMDF_VERSION_DATA& version() const { return *mVersion; }
    const std::string& path() const { return mPath; }
    /// Leaves the code loaded (and the entry function uncalled) at
    /// destruction: objects of the library are still alive, and their code
    /// must stay where their callers find it.
    void keepLoaded() { mKeepLoaded = true; }

private:
    using GetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
    using EntryFunction = BOOL (*)(void*, DWORD, LPVOID);

    std::string mPath;
    void* mHandle = nullptr;
    GetClassObjectFunction mGetClassObject = nullptr;
    EntryFunction mEntry = nullptr;
    const UMDF_VERSION_DATA* mVersion = nullptr;
    bool mKeepLoaded = false;
};

} // namespace platform::host
