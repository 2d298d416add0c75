#include <platform/Win32Shell.h>

#include "ConsoleShell.h"
#include "ShellBackends.h"
#include "WideText.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {

// The entry point of the GTK back end's module.
using CreateGtkShell = platform::ShellBackend* (*)();
const char* const GTK_MODULE = "libkestrova_platform_gtk.so";
const char* const GTK_ENTRY = "ks_create_gtk_shell";

struct Shell
{
    std::mutex mutex;                                  // the back end choice
    platform::ShellBackend* set = nullptr;
    platform::ShellBackend* chosen = nullptr;
    std::mutex iconMutex;                              // the icons and every call on them
    std::map<std::pair<HWND, UINT>, platform::ShellIcon> icons;
};

Shell& shell()
{
    static Shell* instance = new Shell;   // back-end threads may outlive exit()
    return *instance;
}

// The GTK module lies beside this library; else the loader searches for it.
platform::ShellBackend* loadGtkShell()
{
    std::string path = GTK_MODULE;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&loadGtkShell), &info) != 0 && info.dli_fname != nullptr)
    {
        const std::string self = info.dli_fname;
        const auto slash = self.rfind('/');
        if (slash != std::string::npos)
            path = self.substr(0, slash + 1) + GTK_MODULE;
    }
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        module = ::dlopen(GTK_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
    {
        std::fprintf(stderr, "no notification area: %s\n", ::dlerror());
        return nullptr;
    }
    const auto create = reinterpret_cast<CreateGtkShell>(::dlsym(module, GTK_ENTRY));
    return create != nullptr ? create() : nullptr;
}

platform::ShellBackend* chooseShell()
{
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0')
    {
        if (platform::ShellBackend* gtk = loadGtkShell())
            return gtk;
        std::fprintf(stderr, "display %s cannot show a notification icon: using the console\n",
                     display);
    }
    // Chosen once and kept for the process's life, like the system's shell.
    return new platform::tray::ConsoleShell(stdout);
}

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

} // namespace

namespace platform {

void setShellBackend(ShellBackend* backend)
{
    std::lock_guard<std::mutex> lock(shell().mutex);
    shell().set = backend;
}

namespace tray {

ShellBackend& shellBackend()
{
    Shell& s = shell();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.set != nullptr)
        return *s.set;
    if (s.chosen == nullptr)
        s.chosen = chooseShell();
    return *s.chosen;
}

} // namespace tray
} // namespace platform

BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data)
{
    if (data == nullptr || data->cbSize != sizeof(NOTIFYICONDATAW) ||
        (data->uFlags & ~(NIF_MESSAGE | NIF_ICON | NIF_TIP)) != 0)
        return fail(ERROR_INVALID_PARAMETER);
    if (message != NIM_ADD && message != NIM_MODIFY && message != NIM_DELETE)
        return fail(ERROR_INVALID_PARAMETER);
    if (message == NIM_ADD && !IsWindow(data->hWnd))
        return fail(ERROR_INVALID_WINDOW_HANDLE);

    Shell& s = shell();
    std::lock_guard<std::mutex> lock(s.iconMutex);
    const auto key = std::make_pair(data->hWnd, data->uID);
    const auto found = s.icons.find(key);
    if ((message == NIM_ADD) == (found != s.icons.end()))
        return fail(ERROR_INVALID_PARAMETER);
    platform::ShellBackend& backend = platform::tray::shellBackend();
    if (message == NIM_DELETE)
    {
        s.icons.erase(found);
        return backend.deleteIcon(data->hWnd, data->uID) ? TRUE : fail(ERROR_GEN_FAILURE);
    }
    platform::ShellIcon icon = message == NIM_ADD ? platform::ShellIcon{} : found->second;
    icon.window = data->hWnd;
    icon.id = data->uID;
    if ((data->uFlags & NIF_MESSAGE) != 0)
        icon.callbackMessage = data->uCallbackMessage;
    if ((data->uFlags & NIF_ICON) != 0)
        icon.icon = data->hIcon;
    if ((data->uFlags & NIF_TIP) != 0)
    {
        std::size_t length = 0;
        while (length < 127 && data->szTip[length] != u'\0')
            ++length;
        icon.tip.assign(data->szTip, length);
    }
    const bool shown = message == NIM_ADD ? backend.addIcon(icon) : backend.modifyIcon(icon);
    if (!shown)
        return fail(ERROR_GEN_FAILURE);
    s.icons[key] = icon;
    return TRUE;
}
