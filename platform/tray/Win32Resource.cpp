#include <platform/Win32Resource.h>

#include "WideText.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

#define KS_STRINGIFY2(x) #x
#define KS_STRINGIFY(x) KS_STRINGIFY2(x)
const char* const RESOURCE_SYMBOL = KS_STRINGIFY(KS_RESOURCE_DIRECTORY_SYMBOL);

thread_local LANGID tLanguage = 0;   // 0: not set, the user's language holds

// Handles handed out by the loaders: the addresses of the resources.
struct Handles
{
    std::mutex mutex;
    std::set<const void*> icons;
};

Handles& handles()
{
    static Handles* instance = new Handles;   // used by threads that may end after exit()
    return *instance;
}

int gArrowCursor = 0;

HMODULE programModule()
{
    static HMODULE module = ::dlopen(nullptr, RTLD_LAZY);
    return module;
}

LANGID userLanguage()
{
    const char* variables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : variables)
    {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0')
            continue;
        const bool german = std::tolower(static_cast<unsigned char>(value[0])) == 'd' &&
                            std::tolower(static_cast<unsigned char>(value[1])) == 'e' &&
                            !std::isalpha(static_cast<unsigned char>(value[2]));
        return german ? MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT)
                      : MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT);
    }
    return MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT);
}

// The string in the wanted primary language, else in English.
const platform::StringResource* findString(const platform::ResourceDirectory& resources, UINT id)
{
    const WORD wanted = PRIMARYLANGID(GetThreadUILanguage());
    const platform::StringResource* english = nullptr;
    for (std::size_t i = 0; i < resources.stringCount; ++i)
    {
        const platform::StringResource& entry = resources.strings[i];
        if (entry.id != id)
            continue;
        if (PRIMARYLANGID(entry.language) == wanted)
            return &entry;
        if (PRIMARYLANGID(entry.language) == LANG_ENGLISH)
            english = &entry;
    }
    return english;
}

bool resourceId(LPCWSTR name, UINT& id)
{
    if (name == nullptr || !IS_INTRESOURCE(name))
        return false;   // resources are named by number only
    id = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(name));
    return true;
}

} // namespace

HMODULE GetModuleHandleW(LPCWSTR moduleName)
{
    if (moduleName != nullptr)
    {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return programModule();
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size)
{
    if (module != nullptr && module != programModule())
    {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::vector<char> path(4096);
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size())
    {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    const std::u16string wide = platform::tray::fromUtf8(std::string(path.data(), length));
    if (fileName == nullptr || size == 0)
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    platform::tray::copyCut(wide, fileName, size);
    if (wide.size() >= size)
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(wide.size());
}

LANGID GetThreadUILanguage()
{
    return tLanguage != 0 ? tLanguage : userLanguage();
}

LANGID SetThreadUILanguage(LANGID language)
{
    tLanguage = language;
    return language;
}

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax)
{
    if (buffer == nullptr || bufferMax <= 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const platform::ResourceDirectory* resources = platform::moduleResources(instance);
    const platform::StringResource* entry = resources ? findString(*resources, id) : nullptr;
    if (entry == nullptr)
    {
        buffer[0] = u'\0';
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    return static_cast<int>(platform::tray::copyCut(entry->text, buffer, bufferMax));
}

HICON LoadIconW(HINSTANCE instance, LPCWSTR name)
{
    UINT id = 0;
    const platform::ResourceDirectory* resources = platform::moduleResources(instance);
    if (resources != nullptr && resourceId(name, id))
    {
        for (std::size_t i = 0; i < resources->iconCount; ++i)
        {
            const platform::IconResource* icon = &resources->icons[i];
            if (icon->id != id)
                continue;
            std::lock_guard<std::mutex> lock(handles().mutex);
            handles().icons.insert(icon);
            return const_cast<platform::IconResource*>(icon);
        }
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name)
{
    if (instance != nullptr || name != IDC_ARROW)
    {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return &gArrowCursor;
}

HACCEL LoadAcceleratorsW(HINSTANCE instance, LPCWSTR name)
{
    UINT id = 0;
    const platform::ResourceDirectory* resources = platform::moduleResources(instance);
    if (resources != nullptr && resourceId(name, id))
    {
        for (std::size_t i = 0; i < resources->acceleratorCount; ++i)
            if (resources->accelerators[i].id == id)
                return const_cast<platform::AcceleratorResource*>(&resources->accelerators[i]);
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

namespace platform {

const ResourceDirectory* moduleResources(HMODULE module)
{
    if (module == nullptr)
        module = programModule();
    if (module == nullptr)
        return nullptr;
    return static_cast<const ResourceDirectory*>(::dlsym(module, RESOURCE_SYMBOL));
}

const DialogResource* findDialogResource(HMODULE module, UINT id)
{
    const ResourceDirectory* resources = moduleResources(module);
    if (resources == nullptr)
        return nullptr;
    const WORD wanted = PRIMARYLANGID(GetThreadUILanguage());
    const DialogResource* english = nullptr;
    const DialogResource* any = nullptr;
    for (std::size_t i = 0; i < resources->dialogCount; ++i)
    {
        const DialogResource& dialog = resources->dialogs[i];
        if (dialog.id != id)
            continue;
        if (PRIMARYLANGID(dialog.language) == wanted)
            return &dialog;
        if (PRIMARYLANGID(dialog.language) == LANG_ENGLISH)
            english = &dialog;
        if (any == nullptr)
            any = &dialog;
    }
    return english != nullptr ? english : any;
}

const IconResource* iconOfHandle(HICON icon)
{
    std::lock_guard<std::mutex> lock(handles().mutex);
    return handles().icons.count(icon) != 0 ? static_cast<const IconResource*>(icon) : nullptr;
}

} // namespace platform
