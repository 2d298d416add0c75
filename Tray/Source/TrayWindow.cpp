#include "orvalstat.h"

#include <platform/Win32Desktop.h>
#include <platform/Win32Thread.h>
#include <platform/WideCrt.h>

namespace {

constexpr int VERSION_FAILED_LENGTH = 10;
const WCHAR VERSION_UNKNOWN[VERSION_FAILED_LENGTH] = u"V ?.?.?.?";
const WCHAR DRIVER_LIBRARY[] = u"orvalrd.dll";

// How long, in steps of 50 ms, the end of the program waits for a worker
// thread to return: about five seconds.
constexpr int THREAD_END_STEPS = 100;
constexpr DWORD THREAD_END_STEP_MS = 50;

WCHAR szModuleFile[MODULE_PATH_LENGTH];

// Appends text to the instance name, cut so that the name keeps its
// terminator within MAX_LOADSTRING characters.
void AppendToInstanceName(const WCHAR* text)
{
    const size_t used = wcslen(szInstanceName);
    if (used + 1 >= static_cast<size_t>(MAX_LOADSTRING))
        return;
    wcsncat(szInstanceName, text, MAX_LOADSTRING - 1 - used);
}

// "KSQZTRAY" + the desktop's name + the user's name: one instance for each
// desktop and user.
void BuildInstanceName()
{
    const HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
    DWORD needed = 0;
    if (!GetUserObjectInformationW(desktop, UOI_NAME, nullptr, 0, &needed) &&
        GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > 0)
    {
        WCHAR* name = new WCHAR[needed / sizeof(WCHAR) + 1];
        if (GetUserObjectInformationW(desktop, UOI_NAME, name, needed, &needed))
            AppendToInstanceName(name);
        delete[] name;
    }
    WCHAR user[UNLEN + 1];
    DWORD userLength = UNLEN + 1;
    if (!GetUserNameW(user, &userLength))
        user[0] = u'\0';
    AppendToInstanceName(user);
}

void ReadVersions()
{
    if (!ReadProductVersion(szModuleFile, szTrayVersion, VERSION_TEXT_LENGTH))
        wcscpy(szTrayVersion, VERSION_UNKNOWN);
    if (!ReadProductVersion(DRIVER_LIBRARY, szDriverVersion, VERSION_TEXT_LENGTH))
        wcscpy(szDriverVersion, VERSION_UNKNOWN);
}

// Waits for a worker thread to return, calling wake before each wait of
// 50 ms: the thread may block again between a wake and its next look at
// running. TRUE once it returned (or never started); its handle is closed.
BOOL JoinWorkerThread(HANDLE& thread, void (*wake)())
{
    if (thread == nullptr)
        return TRUE;
    for (int step = 0; step < THREAD_END_STEPS; ++step)
    {
        wake();
        if (WaitForSingleObject(thread, THREAD_END_STEP_MS) == WAIT_OBJECT_0)
        {
            CloseHandle(thread);
            thread = nullptr;
            return TRUE;
        }
    }
    return FALSE;
}

void CancelReaderWait()
{
    EnterCriticalSection(&trayLock);
    if (readerContext != 0)
        SCardCancel(readerContext);
    LeaveCriticalSection(&trayLock);
}

} // namespace

int WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand)
{
    GetModuleFileNameW(nullptr, szModuleFile, MODULE_PATH_LENGTH);
    SetThreadUILanguage(PRIMARYLANGID(GetThreadUILanguage()) == LANG_GERMAN ? LANG_GERMAN : LANG_ENGLISH);
    ResetTrayState();
    LoadTrayStrings(instance);
    BuildInstanceName();
    ReadVersions();
    RegisterTrayWindowClass(instance);
    InitializeCriticalSection(&trayLock);

    if (!InitTrayInstance(instance, showCommand))
    {
        // The shared state goes only with the threads that use it.
        if (StopWorkerThreads())
            DeleteCriticalSection(&trayLock);
        return -1;
    }

    const HACCEL accelerators = LoadAcceleratorsW(instance, MAKEINTRESOURCEW(IDC_ORVALSTAT));
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
    {
        if (!TranslateAcceleratorW(message.hwnd, accelerators, &message))
        {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    if (StopWorkerThreads())
        DeleteCriticalSection(&trayLock);
    return static_cast<int>(message.wParam);
}

ATOM RegisterTrayWindowClass(HINSTANCE instance)
{
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(WNDCLASSEXW);
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = TrayWindowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_ORVALSTAT));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<ULONG_PTR>(COLOR_WINDOW + 1));
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = szInstanceName;
    windowClass.hIconSm = LoadIconW(instance, MAKEINTRESOURCEW(IDI_ORVALSTAT));
    return RegisterClassExW(&windowClass);
}

BOOL InitTrayInstance(HINSTANCE instance, int)
{
    trayInstance = instance;

    // The mutex's name marks this desktop and user as served; its handle
    // stays open for the program's life.
    const HANDLE instanceMutex = CreateMutexW(nullptr, TRUE, szInstanceName);
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        return FALSE;
    ReleaseMutex(instanceMutex);

    const HWND window = CreateWindowExW(0, szInstanceName, szTitle, WS_OVERLAPPEDWINDOW,
                                        CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, nullptr, nullptr,
                                        instance, nullptr);
    if (window == nullptr)
        return FALSE;
    trayWindow = window;

    pipeListenerThread = CreateThread(nullptr, 0, PipeListenerThread, window, 0, nullptr);
    if (pipeListenerThread == nullptr)
        return FALSE;
    Sleep(500);
    readerWatcherThread = CreateThread(nullptr, 0, ReaderWatcherThread, window, 0, nullptr);
    if (readerWatcherThread == nullptr)
        return FALSE;

    EnterCriticalSection(&trayLock);
    BuildTrayIconData(instance, window, &trayIconData);
    Shell_NotifyIconW(NIM_ADD, &trayIconData);
    LeaveCriticalSection(&trayLock);
    return TRUE;
}

BOOL StopWorkerThreads()
{
    EnterCriticalSection(&trayLock);
    running = 0;
    LeaveCriticalSection(&trayLock);
    const BOOL pipeEnded = JoinWorkerThread(pipeListenerThread, WakePipeListener);
    const BOOL watcherEnded = JoinWorkerThread(readerWatcherThread, CancelReaderWait);
    return pipeEnded && watcherEnded;
}

void AddTrayMenuItems(HMENU menu)
{
    InsertMenuW(menu, static_cast<UINT>(-1), MF_BYPOSITION | MF_STRING, IDM_EXIT, szExit);
    InsertMenuW(menu, static_cast<UINT>(-1), MF_BYPOSITION | MF_STRING, IDM_ABOUT, szInfo);
}

LRESULT TrayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message)
    {
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_COMMAND:
        switch (LOWORD(wParam))
        {
        case IDM_ABOUT:
            DialogBoxW(trayInstance, MAKEINTRESOURCEW(IDD_ABOUTBOX), window, AboutDialogProc);
            return 0;
        case IDM_EXIT:
            EnterCriticalSection(&trayLock);
            running = 0;
            LeaveCriticalSection(&trayLock);
            Sleep(500);   // time for the worker threads to see it
            EnterCriticalSection(&trayLock);
            Shell_NotifyIconW(NIM_DELETE, &trayIconData);
            LeaveCriticalSection(&trayLock);
            DestroyWindow(window);
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
        }
    case WM_TRAY_CALLBACK:
        if (LOWORD(lParam) == WM_LBUTTONDOWN || LOWORD(lParam) == WM_RBUTTONDOWN)
        {
            POINT cursor{};
            GetCursorPos(&cursor);
            const HMENU menu = CreatePopupMenu();
            AddTrayMenuItems(menu);
            SetForegroundWindow(window);
            TrackPopupMenu(menu, TPM_BOTTOMALIGN, cursor.x, cursor.y, 0, window, nullptr);
            DestroyMenu(menu);
            return 1;
        }
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

INT_PTR AboutDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    switch (message)
    {
    case WM_INITDIALOG:
        SetDlgItemTextW(dialog, IDC_TRAY_VERSION, szTrayVersion);
        SetDlgItemTextW(dialog, IDC_DRIVER_VERSION, szDriverVersion);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)
        {
            EndDialog(dialog, LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}
