#include <platform/Win32Window.h>

#include "ShellBackends.h"
#include "WideText.h"

#include <platform/Win32Thread.h>

#include <algorithm>
#include <condition_variable>
#include <cwctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// The posted messages of one thread.
struct Queue
{
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<MSG> messages;
    bool quit = false;
    int quitCode = 0;
};

struct Dialog
{
    const platform::DialogResource* resource = nullptr;
    DLGPROC procedure = nullptr;
    HWND owner = nullptr;
    std::vector<std::u16string> texts;     // of the template's items, in order
    bool ended = false;
    INT_PTR result = 0;
};

struct Window
{
    DWORD threadId = 0;
    std::shared_ptr<Queue> queue;
    WNDPROC procedure = nullptr;
    std::u16string title;
    std::shared_ptr<Dialog> dialog;   // set for a dialog
};

struct WindowClass
{
    std::u16string name;
    WNDCLASSEXW record;
    ATOM atom;
};

struct Menu
{
    std::vector<platform::ShellMenuItem> items;
};

struct WindowSystem
{
    std::mutex mutex;
    std::vector<WindowClass> classes;
    ATOM nextAtom = 0xC000;
    std::map<HWND, std::shared_ptr<Window>> windows;
    std::uintptr_t nextWindow = 0x10010;
    std::map<HMENU, Menu> menus;
    std::uintptr_t nextMenu = 0x20010;
};

WindowSystem& windowSystem()
{
    static WindowSystem* instance = new WindowSystem;   // back-end threads may outlive exit()
    return *instance;
}

thread_local std::shared_ptr<Queue> tQueue;

std::shared_ptr<Queue> threadQueue()
{
    if (!tQueue)
        tQueue = std::make_shared<Queue>();
    return tQueue;
}

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

bool sameClassName(const std::u16string& a, const std::u16string& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](WCHAR x, WCHAR y) {
               return std::towlower(static_cast<wint_t>(x)) == std::towlower(static_cast<wint_t>(y));
           });
}

std::shared_ptr<Window> findWindow(HWND window)
{
    WindowSystem& system = windowSystem();
    std::lock_guard<std::mutex> lock(system.mutex);
    const auto found = system.windows.find(window);
    return found == system.windows.end() ? nullptr : found->second;
}

HWND addWindow(const std::shared_ptr<Window>& window)
{
    WindowSystem& system = windowSystem();
    std::lock_guard<std::mutex> lock(system.mutex);
    const HWND handle = reinterpret_cast<HWND>(system.nextWindow);
    system.nextWindow += 4;
    system.windows.emplace(handle, window);
    return handle;
}

// Removes the window and the messages posted to it.
void removeWindow(HWND handle)
{
    std::shared_ptr<Window> window;
    {
        WindowSystem& system = windowSystem();
        std::lock_guard<std::mutex> lock(system.mutex);
        const auto found = system.windows.find(handle);
        if (found == system.windows.end())
            return;
        window = found->second;
        system.windows.erase(found);
    }
    std::lock_guard<std::mutex> lock(window->queue->mutex);
    auto& messages = window->queue->messages;
    messages.erase(std::remove_if(messages.begin(), messages.end(),
                                  [handle](const MSG& m) { return m.hwnd == handle; }),
                   messages.end());
}

void post(Queue& queue, const MSG& message)
{
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.messages.push_back(message);
    queue.posted.notify_all();
}

LRESULT callProcedure(const std::shared_ptr<Window>& window, HWND handle, UINT message,
                      WPARAM wParam, LPARAM lParam)
{
    if (window->dialog)
        return window->dialog->procedure(handle, message, wParam, lParam);
    return window->procedure(handle, message, wParam, lParam);
}

// The text of the dialog's first item with the id; null when it has none.
// The caller holds the window system's lock.
std::u16string* itemText(Dialog& dialog, int itemId)
{
    for (std::size_t i = 0; i < dialog.resource->itemCount; ++i)
        if (dialog.resource->items[i].id == itemId)
            return &dialog.texts[i];
    return nullptr;
}

platform::ShellDialog snapshotOf(HWND handle, const Dialog& dialog, UINT templateId,
                                 HINSTANCE instance)
{
    const platform::DialogResource& resource = *dialog.resource;
    platform::ShellDialog shown;
    shown.dialog = handle;
    shown.owner = dialog.owner;
    shown.templateId = templateId;
    shown.caption = platform::tray::wideOrEmpty(resource.caption);
    shown.fontName = platform::tray::wideOrEmpty(resource.fontName);
    shown.fontPointSize = resource.fontPointSize;
    shown.cx = resource.cx;
    shown.cy = resource.cy;
    for (std::size_t i = 0; i < resource.itemCount; ++i)
    {
        const platform::DialogItemResource& item = resource.items[i];
        HICON icon = nullptr;
        if ((item.style & 0x1F) == SS_ICON && item.iconId != 0)
            icon = LoadIconW(instance, MAKEINTRESOURCEW(static_cast<WORD>(item.iconId)));
        shown.items.push_back({item.id, platform::tray::wideOrEmpty(item.windowClass),
                               item.style,
                               dialog.texts[i], icon, item.x, item.y, item.cx, item.cy});
    }
    return shown;
}

} // namespace

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass)
{
    if (windowClass == nullptr || windowClass->cbSize != sizeof(WNDCLASSEXW) ||
        windowClass->lpfnWndProc == nullptr || windowClass->lpszClassName == nullptr ||
        IS_INTRESOURCE(windowClass->lpszClassName) || *windowClass->lpszClassName == u'\0')
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WindowSystem& system = windowSystem();
    std::lock_guard<std::mutex> lock(system.mutex);
    const std::u16string name = windowClass->lpszClassName;
    for (const WindowClass& existing : system.classes)
    {
        if (sameClassName(existing.name, name))
        {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    }
    WindowClass entry{name, *windowClass, system.nextAtom++};
    entry.record.lpszClassName = nullptr;   // the caller's text may go away
    entry.record.lpszMenuName = nullptr;
    system.classes.push_back(entry);
    return entry.atom;
}

HWND CreateWindowExW(DWORD, LPCWSTR className, LPCWSTR windowName, DWORD, int, int, int, int,
                     HWND parent, HMENU menu, HINSTANCE, LPVOID)
{
    if (parent != nullptr || menu != nullptr || className == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto window = std::make_shared<Window>();
    {
        WindowSystem& system = windowSystem();
        std::lock_guard<std::mutex> lock(system.mutex);
        const WindowClass* found = nullptr;
        for (const WindowClass& entry : system.classes)
        {
            const bool byAtom = IS_INTRESOURCE(className) &&
                                entry.atom == reinterpret_cast<ULONG_PTR>(className);
            if (byAtom || (!IS_INTRESOURCE(className) && sameClassName(entry.name, className)))
                found = &entry;
        }
        if (found == nullptr)
        {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        window->procedure = found->record.lpfnWndProc;
    }
    window->threadId = GetCurrentThreadId();
    window->queue = threadQueue();
    window->title = platform::tray::wideOrEmpty(windowName);
    return addWindow(window);
}

BOOL DestroyWindow(HWND handle)
{
    const auto window = findWindow(handle);
    if (!window)
        return fail(ERROR_INVALID_WINDOW_HANDLE);
    if (window->threadId != GetCurrentThreadId() || window->dialog)
        return fail(ERROR_ACCESS_DENIED);
    callProcedure(window, handle, WM_DESTROY, 0, 0);
    removeWindow(handle);
    return TRUE;
}

BOOL IsWindow(HWND handle)
{
    return findWindow(handle) ? TRUE : FALSE;
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM)
{
    if (message == WM_CLOSE)
        DestroyWindow(window);
    return 0;
}

BOOL PostMessageW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<Queue> queue;
    if (handle == nullptr)
    {
        queue = threadQueue();
    }
    else
    {
        const auto window = findWindow(handle);
        if (!window)
            return fail(ERROR_INVALID_WINDOW_HANDLE);
        queue = window->queue;
    }
    post(*queue, MSG{handle, message, wParam, lParam, 0, {0, 0}});
    return TRUE;
}

LRESULT SendMessageW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    const auto window = findWindow(handle);
    if (!window)
        return fail(ERROR_INVALID_WINDOW_HANDLE);
    if (window->threadId != GetCurrentThreadId())
        return fail(ERROR_ACCESS_DENIED);
    return callProcedure(window, handle, message, wParam, lParam);
}

BOOL GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax)
{
    if (message == nullptr || window != nullptr || filterMin != 0 || filterMax != 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    const auto queue = threadQueue();
    std::unique_lock<std::mutex> lock(queue->mutex);
    queue->posted.wait(lock, [&] { return !queue->messages.empty() || queue->quit; });
    if (!queue->messages.empty())
    {
        *message = queue->messages.front();
        queue->messages.pop_front();
        return message->message == WM_QUIT ? FALSE : TRUE;
    }
    queue->quit = false;
    *message = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue->quitCode), 0, 0, {0, 0}};
    return FALSE;
}

BOOL TranslateMessage(const MSG*)
{
    return FALSE;
}

LRESULT DispatchMessageW(const MSG* message)
{
    if (message == nullptr || message->hwnd == nullptr)
        return 0;
    const auto window = findWindow(message->hwnd);
    if (!window || window->threadId != GetCurrentThreadId())
        return 0;
    return callProcedure(window, message->hwnd, message->message, message->wParam,
                         message->lParam);
}

void PostQuitMessage(int exitCode)
{
    const auto queue = threadQueue();
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->quit = true;
    queue->quitCode = exitCode;
    queue->posted.notify_all();
}

int TranslateAcceleratorW(HWND window, HACCEL accelerators, LPMSG message)
{
    if (window == nullptr || accelerators == nullptr || message == nullptr)
        return 0;
    if (message->message != WM_CHAR && message->message != WM_SYSCHAR)
        return 0;
    const bool alt = message->message == WM_SYSCHAR && (message->lParam & (LPARAM{1} << 29)) != 0;
    const auto* table = static_cast<const platform::AcceleratorResource*>(accelerators);
    for (std::size_t i = 0; i < table->entryCount; ++i)
    {
        const ACCEL& entry = table->entries[i];
        if ((entry.fVirt & FVIRTKEY) != 0 || entry.key != message->wParam)
            continue;
        if (((entry.fVirt & FALT) != 0) != alt)
            continue;
        SendMessageW(window, WM_COMMAND, MAKEWPARAM(entry.cmd, 1), 0);
        return 1;
    }
    return 0;
}

HMENU CreatePopupMenu()
{
    WindowSystem& system = windowSystem();
    std::lock_guard<std::mutex> lock(system.mutex);
    const HMENU menu = reinterpret_cast<HMENU>(system.nextMenu);
    system.nextMenu += 4;
    system.menus.emplace(menu, Menu{});
    return menu;
}

BOOL InsertMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR newItemId, LPCWSTR newItem)
{
    if ((flags & ~MF_BYPOSITION) != MF_STRING || newItem == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    WindowSystem& system = windowSystem();
    std::lock_guard<std::mutex> lock(system.mutex);
    const auto found = system.menus.find(menu);
    if (found == system.menus.end())
        return fail(ERROR_INVALID_MENU_HANDLE);
    auto& items = found->second.items;
    auto where = items.end();
    if ((flags & MF_BYPOSITION) != 0)
    {
        if (position < items.size())
            where = items.begin() + position;
    }
    else
    {
        where = std::find_if(items.begin(), items.end(), [position](const auto& item) {
            return item.command == position;
        });
        if (where == items.end())
            return fail(ERROR_INVALID_PARAMETER);
    }
    items.insert(where, platform::ShellMenuItem{newItemId, newItem});
    return TRUE;
}

BOOL DestroyMenu(HMENU menu)
{
    WindowSystem& system = windowSystem();
    std::lock_guard<std::mutex> lock(system.mutex);
    if (system.menus.erase(menu) == 0)
        return fail(ERROR_INVALID_MENU_HANDLE);
    return TRUE;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*)
{
    std::vector<platform::ShellMenuItem> items;
    {
        WindowSystem& system = windowSystem();
        std::lock_guard<std::mutex> lock(system.mutex);
        const auto found = system.menus.find(menu);
        if (found == system.menus.end())
            return fail(ERROR_INVALID_MENU_HANDLE);
        if (system.windows.count(owner) == 0)
            return fail(ERROR_INVALID_WINDOW_HANDLE);
        items = found->second.items;
    }
    const UINT_PTR chosen = platform::tray::shellBackend().trackPopupMenu(items, flags, x, y, owner);
    if ((flags & TPM_RETURNCMD) != 0)
        return static_cast<BOOL>(chosen);
    if (chosen != 0)
        PostMessageW(owner, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(chosen), 0), 0);
    return TRUE;
}

BOOL GetCursorPos(LPPOINT point)
{
    if (point == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    *point = platform::tray::shellBackend().cursorPosition();
    return TRUE;
}

BOOL SetForegroundWindow(HWND window)
{
    if (!IsWindow(window))
        return FALSE;
    return platform::tray::shellBackend().setForegroundWindow(window) ? TRUE : FALSE;
}

INT_PTR DialogBoxW(HINSTANCE instance, LPCWSTR templateName, HWND owner, DLGPROC dialogProc)
{
    const platform::DialogResource* resource = nullptr;
    if (templateName != nullptr && IS_INTRESOURCE(templateName))
        resource = platform::findDialogResource(
            instance, static_cast<UINT>(reinterpret_cast<ULONG_PTR>(templateName)));
    if (resource == nullptr || dialogProc == nullptr)
    {
        SetLastError(resource == nullptr ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (owner != nullptr && !IsWindow(owner))
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    auto dialog = std::make_shared<Dialog>();
    dialog->resource = resource;
    dialog->procedure = dialogProc;
    dialog->owner = owner;
    for (std::size_t i = 0; i < resource->itemCount; ++i)
        dialog->texts.push_back(platform::tray::wideOrEmpty(resource->items[i].text));
    auto window = std::make_shared<Window>();
    window->threadId = GetCurrentThreadId();
    window->queue = threadQueue();
    window->title = platform::tray::wideOrEmpty(resource->caption);
    window->dialog = dialog;
    const HWND handle = addWindow(window);

    platform::ShellBackend& backend = platform::tray::shellBackend();
    backend.dialogOpened(snapshotOf(handle, *dialog, resource->id, instance));
    dialogProc(handle, WM_INITDIALOG, 0, 0);

    // The modal loop serves every window of the thread until EndDialog.
    bool quit = false;
    int quitCode = 0;
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(windowSystem().mutex);
            if (dialog->ended)
                break;
        }
        MSG message{};
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0)
        {
            quit = true;
            quitCode = static_cast<int>(message.wParam);
            break;
        }
        if (got == -1)
            break;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    INT_PTR result = 0;
    {
        std::lock_guard<std::mutex> lock(windowSystem().mutex);
        if (dialog->ended)
            result = dialog->result;
    }
    removeWindow(handle);
    backend.dialogClosed(handle, result);
    if (quit)
        PostQuitMessage(quitCode);
    return result;
}

BOOL EndDialog(HWND handle, INT_PTR result)
{
    const auto window = findWindow(handle);
    if (!window || !window->dialog)
        return fail(ERROR_INVALID_WINDOW_HANDLE);
    {
        std::lock_guard<std::mutex> lock(windowSystem().mutex);
        window->dialog->ended = true;
        window->dialog->result = result;
    }
    // A dialog ended from another thread: wake its loop.
    if (window->threadId != GetCurrentThreadId())
        post(*window->queue, MSG{nullptr, WM_NULL, 0, 0, 0, {0, 0}});
    return TRUE;
}

BOOL SetDlgItemTextW(HWND handle, int itemId, LPCWSTR text)
{
    const auto window = findWindow(handle);
    if (!window || !window->dialog)
        return fail(ERROR_INVALID_WINDOW_HANDLE);
    const std::u16string value = platform::tray::wideOrEmpty(text);
    {
        std::lock_guard<std::mutex> lock(windowSystem().mutex);
        std::u16string* item = itemText(*window->dialog, itemId);
        if (item == nullptr)
            return fail(ERROR_CONTROL_ID_NOT_FOUND);
        *item = value;
    }
    platform::tray::shellBackend().dialogItemTextChanged(handle, itemId, value);
    return TRUE;
}

UINT GetDlgItemTextW(HWND handle, int itemId, LPWSTR text, int maxCount)
{
    const auto window = findWindow(handle);
    if (!window || !window->dialog)
        return fail(ERROR_INVALID_WINDOW_HANDLE);
    std::lock_guard<std::mutex> lock(windowSystem().mutex);
    const std::u16string* item = itemText(*window->dialog, itemId);
    if (item == nullptr)
        return fail(ERROR_CONTROL_ID_NOT_FOUND);
    return static_cast<UINT>(
        platform::tray::copyCut(*item, text, maxCount > 0 ? static_cast<std::size_t>(maxCount) : 0));
}
