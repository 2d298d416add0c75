#pragma once

// A program's module and its resources: string tables in several languages,
// icons, accelerator tables and dialog templates, and the thread's user
// interface language that chooses among them.
//
// A program carries its resources as a resource directory (the types at the
// end of this header), written as constant data and exported under the name
// KS_RESOURCE_DIRECTORY_SYMBOL; the platform finds it through the module
// handle, as the platform's resource loader does in the module's file.

#include <platform/Win32Error.h>
#include <platform/Win32Module.h>
#include <platform/Win32Types.h>

#include <cstddef>

using LANGID = WORD;
using HICON = void*;
using HCURSOR = void*;
using HACCEL = void*;

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;

// Language ids: bits 0..9 the primary language, bits 10..15 the sublanguage.
constexpr WORD LANG_NEUTRAL = 0x00;
constexpr WORD LANG_GERMAN = 0x07;
constexpr WORD LANG_ENGLISH = 0x09;
constexpr WORD SUBLANG_NEUTRAL = 0x00;
constexpr WORD SUBLANG_DEFAULT = 0x01;

constexpr LANGID MAKELANGID(WORD primary, WORD sub)
{
    return static_cast<LANGID>((sub << 10) | primary);
}

constexpr WORD PRIMARYLANGID(LANGID language)
{
    return static_cast<WORD>(language & 0x3FF);
}

/// A resource named by number travels in a name pointer's low word.
inline bool IS_INTRESOURCE(const void* name)
{
    return (reinterpret_cast<ULONG_PTR>(name) >> 16) == 0;
}

inline LPWSTR MAKEINTRESOURCEW(WORD id)
{
    return reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(id));
}

// Stock cursors, loaded with a null instance.
inline const LPWSTR IDC_ARROW = MAKEINTRESOURCEW(32512);

/// The module of the running program for a null name; other modules are not
/// offered (ERROR_MOD_NOT_FOUND).
HMODULE GetModuleHandleW(LPCWSTR moduleName);

/// The full path of the program's file for a null module or the program's
/// handle. A buffer that is too small receives the cut path with a
/// terminating zero; the call then returns size with ERROR_INSUFFICIENT_BUFFER.
/// Returns the length without the terminating zero, 0 on failure.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

/// The thread's user interface language: the one set with
/// SetThreadUILanguage, else the user's from the locale (LC_ALL,
/// LC_MESSAGES, LANG): German (0x0407) for "de" and its regional forms,
/// English (0x0409) for everything else.
LANGID GetThreadUILanguage();
/// Sets the calling thread's language and returns it; 0 for language 0.
LANGID SetThreadUILanguage(LANGID language);

/// Copies string id in the thread's user interface language (English when
/// the module has no table in that language) into buffer, cut to
/// bufferMax - 1 characters and terminated. Returns the characters copied;
/// 0 when the string does not exist (ERROR_RESOURCE_NAME_NOT_FOUND) or
/// bufferMax is 0 (ERROR_INVALID_PARAMETER).
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax);

/// A shared icon handle: loading the same icon again gives the same handle,
/// which is never destroyed.
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
/// Only IDC_ARROW with a null instance is offered.
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
HACCEL LoadAcceleratorsW(HINSTANCE instance, LPCWSTR name);

// Accelerator entries.
constexpr BYTE FVIRTKEY = 0x01;
constexpr BYTE FNOINVERT = 0x02;
constexpr BYTE FSHIFT = 0x04;
constexpr BYTE FCONTROL = 0x08;
constexpr BYTE FALT = 0x10;

struct ACCEL
{
    BYTE fVirt;
    WORD key;
    WORD cmd;
};

#define KS_RESOURCE_DIRECTORY_SYMBOL ks_resource_directory

namespace platform {

struct StringResource
{
    LANGID language;
    UINT id;
    const WCHAR* text;
};

/// One picture of an icon: a square 32-bit image in PNG form.
struct IconImage
{
    UINT size;
    const BYTE* png;
    std::size_t length;
};

struct IconResource
{
    UINT id;
    const IconImage* images;
    std::size_t imageCount;
};

struct AcceleratorResource
{
    UINT id;
    const ACCEL* entries;
    std::size_t entryCount;
};

/// A control of a dialog, positioned in dialog units. The window class is
/// u"STATIC" or u"BUTTON"; text is the caption, or for a static icon
/// (SS_ICON) the icon given by iconId.
struct DialogItemResource
{
    int id;
    const WCHAR* windowClass;
    DWORD style;
    const WCHAR* text;
    UINT iconId;
    short x, y, cx, cy;
};

struct DialogResource
{
    UINT id;
    LANGID language;
    DWORD style;
    const WCHAR* caption;
    const WCHAR* fontName;
    WORD fontPointSize;
    short x, y, cx, cy;
    const DialogItemResource* items;
    std::size_t itemCount;
};

struct ResourceDirectory
{
    const StringResource* strings;
    std::size_t stringCount;
    const IconResource* icons;
    std::size_t iconCount;
    const AcceleratorResource* accelerators;
    std::size_t acceleratorCount;
    const DialogResource* dialogs;
    std::size_t dialogCount;
};

/// The resources of a module; null when it has none.
const ResourceDirectory* moduleResources(HMODULE module);

/// The dialog template of a module in the thread's user interface language
/// (English, then any language, when there is none in it); null when the
/// module has no such dialog.
const DialogResource* findDialogResource(HMODULE module, UINT id);

/// The icon behind a handle of LoadIconW; null for anything else.
const IconResource* iconOfHandle(HICON icon);

} // namespace platform

// The symbol under which a program exports its resource directory. Its
// build links it with the option that keeps the symbol visible to the
// platform (see the tray program's CMakeLists.txt).
extern "C" __attribute__((visibility("default")))
const platform::ResourceDirectory KS_RESOURCE_DIRECTORY_SYMBOL;
