#pragma once

// orvalstat: the status tray program. Plain procedural code over the
// window, shell and smart card calls, with the tray state in globals that
// one critical section, trayLock, guards on all three threads (the window
// thread, the pipe listener and the reader watcher).

#include "resource.h"

#include <platform/Win32Resource.h>
#include <platform/Win32Shell.h>
#include <platform/Win32Sync.h>
#include <platform/Win32Time.h>
#include <platform/Win32Types.h>
#include <platform/Win32Window.h>
#include <platform/WinSCard.h>

constexpr int MAX_LOADSTRING = 100;
constexpr int VERSION_TEXT_LENGTH = 16;
constexpr DWORD MODULE_PATH_LENGTH = 260;
constexpr UINT TRAY_ICON_ID = 3192;
constexpr UINT WM_TRAY_CALLBACK = WM_USER + 1;
constexpr WORD NO_DRIVE = 0xFFFF;

// Tray state; every read and change under trayLock.
extern LONG running;          // 1 until the user chose Exit
extern LONG systemError;      // 1 until the watcher read the reader's state
extern DWORD cardDriveMask;   // drives with a card, from the last accepted message
extern WORD activeDriveIndex; // the active card's drive, from the last accepted message
extern WORD inUseDriveIndex;  // activeDriveIndex while the reader is in use, else NO_DRIVE
extern NOTIFYICONDATAW trayIconData;
extern CRITICAL_SECTION trayLock;

extern HINSTANCE trayInstance;
extern HWND trayWindow;
extern HANDLE pipeListenerThread;
extern HANDLE readerWatcherThread;
extern SCARDCONTEXT readerContext;   // the watcher's context while it has one, else 0
extern HANDLE listenerPipe;          // the pipe instance the listener serves, else nullptr

// Texts, loaded at start in the thread's user interface language.
extern WCHAR szTitle[MAX_LOADSTRING];
extern WCHAR szInstanceName[MAX_LOADSTRING];
extern WCHAR szExit[MAX_LOADSTRING];
extern WCHAR szInfo[MAX_LOADSTRING];
extern WCHAR szSystemError[MAX_LOADSTRING];
extern WCHAR szNoCard[MAX_LOADSTRING];
extern WCHAR szCardInserted[MAX_LOADSTRING];
extern WCHAR szCardInUse[MAX_LOADSTRING];
extern WCHAR szTrayVersion[VERSION_TEXT_LENGTH];
extern WCHAR szDriverVersion[VERSION_TEXT_LENGTH];

ATOM RegisterTrayWindowClass(HINSTANCE instance);
BOOL InitTrayInstance(HINSTANCE instance, int showCommand);
LRESULT TrayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR AboutDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
void AddTrayMenuItems(HMENU menu);

/// Copies the file's ProductVersion ("\StringFileInfo\040904b0") into
/// output. FALSE when the file has none, or when it does not fit with its
/// terminator into capacity characters: a cut version would show a wrong
/// one.
BOOL ReadProductVersion(LPCWSTR fileName, LPWSTR output, DWORD capacity);

/// Sets the tray state to its start values.
void ResetTrayState();
/// Loads the window title, the instance name base and the texts of the
/// icon and the menu.
void LoadTrayStrings(HINSTANCE instance);
/// Fills the icon record from the tray state. The caller holds trayLock.
void BuildTrayIconData(HINSTANCE instance, HWND window, NOTIFYICONDATAW* data);
/// Builds the icon record and shows it (NIM_MODIFY), under trayLock.
void RedrawTrayIcon(HWND window);
BOOL IsTrayRunning();

/// The card-state message's length in bytes.
constexpr DWORD CARD_STATE_LENGTH = 10;
/// Checks a card-state message and takes its mask and index: exactly 10
/// bytes that begin with the magic, no drive beyond 'Z' in the mask, and an
/// index of a drive 'A' to 'Z' or NO_DRIVE. FALSE for anything else.
BOOL ReadCardStateMessage(const BYTE* bytes, DWORD count, DWORD* mask, WORD* index);

DWORD PipeListenerThread(LPVOID parameter);
/// Closes the pipe instance that the listener serves, if it has one: its
/// wait for a client or its read of a client that sends nothing returns,
/// and the listener goes on to see the end of the program. Whoever takes
/// listenerPipe under trayLock closes the handle, so it is closed once.
void WakePipeListener();
DWORD ReaderWatcherThread(LPVOID parameter);

/// Ends the worker threads: clears running, closes the pipe listener's
/// instance and cancels the watcher's wait, until both have returned. FALSE when one of them did not end within a few seconds; the
/// shared state must then stay as it is.
BOOL StopWorkerThreads();
