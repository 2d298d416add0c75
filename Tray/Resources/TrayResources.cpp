// The resources of orvalstat: string tables in English and German, the
// about dialog, the accelerators and the icons (rendered by the build from
// icons/card.svg.in).

#include "../Source/resource.h"

#include <platform/Win32Resource.h>
#include <platform/Win32Window.h>

extern const platform::IconResource TRAY_ICONS[];
extern const std::size_t TRAY_ICON_COUNT;

namespace {

constexpr LANGID ENGLISH = MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT);
constexpr LANGID GERMAN = MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT);

const platform::StringResource STRINGS[] = {
    {ENGLISH, IDS_APP_TITLE, L"kestrova PC/SC QZ Status"},
    {ENGLISH, IDS_INSTANCE_NAME, L"KSQZTRAY"},
    {ENGLISH, IDS_NO_INFORMATION, L"kestrova PC/SC QZ Status - No information"},
    {ENGLISH, IDS_NO_CARD, L"kestrova PC/SC QZ Status - No card present"},
    {ENGLISH, IDS_CARD_INSERTED, L"kestrova PC/SC QZ Status - Card [%c] inserted"},
    {ENGLISH, IDS_CARD_IN_USE, L"kestrova PC/SC QZ Status - Card [%c] in use"},
    {ENGLISH, IDS_SYSTEM_ERROR, L"kestrova PC/SC QZ Status \u2013 System error"},
    {ENGLISH, IDS_SHORT_INSERTED, L"Card [%c] inserted"},
    {ENGLISH, IDS_SHORT_IN_USE, L"Card [%c] in use"},
    {ENGLISH, IDS_EXIT, L"Exit"},
    {ENGLISH, IDS_INFO, L"Info"},

    {GERMAN, IDS_APP_TITLE, L"kestrova PC/SC QZ Status"},
    {GERMAN, IDS_INSTANCE_NAME, L"KSQZTRAY"},
    {GERMAN, IDS_NO_INFORMATION, L"kestrova PC/SC QZ Status - Keine Informationen"},
    {GERMAN, IDS_NO_CARD, L"kestrova PC/SC QZ Status - Karte nicht vorhanden"},
    {GERMAN, IDS_CARD_INSERTED, L"kestrova PC/SC QZ Status - Karte [%c] eingelegt"},
    {GERMAN, IDS_CARD_IN_USE, L"kestrova PC/SC QZ Status - Karte [%c] in Benutzung"},
    {GERMAN, IDS_SYSTEM_ERROR, L"kestrova PC/SC QZ Status \u2013 Systemfehler"},
    {GERMAN, IDS_SHORT_INSERTED, L"Karte [%c] eingelegt"},
    {GERMAN, IDS_SHORT_IN_USE, L"Karte [%c] in Benutzung"},
    {GERMAN, IDS_EXIT, L"Beenden"},
    {GERMAN, IDS_INFO, L"Info"},
};

// Alt + '?' and Alt + '/' (characters, not virtual keys): the about box.
const ACCEL ACCELERATORS[] = {
    {FALT, '?', IDM_ABOUT},
    {FALT, '/', IDM_ABOUT},
};

const platform::AcceleratorResource ACCELERATOR_TABLES[] = {
    {IDC_ORVALSTAT, ACCELERATORS, sizeof ACCELERATORS / sizeof ACCELERATORS[0]},
};

constexpr DWORD STATIC_TEXT = WS_CHILD | WS_VISIBLE | SS_NOPREFIX;

// The lower part (from y 40) is free for a line of our own.
const platform::DialogItemResource ABOUT_ITEMS[] = {
    {IDC_ABOUT_ICON, L"STATIC", WS_CHILD | WS_VISIBLE | SS_ICON, nullptr, IDI_ORVALSTAT, 17, 9, 20, 20},
    {IDC_STATIC, L"STATIC", STATIC_TEXT, L"orvalstat.exe", 0, 56, 10, 63, 8},
    {IDC_TRAY_VERSION, L"STATIC", STATIC_TEXT, L"V ?.?.?.?", 0, 124, 10, 48, 8},
    {IDC_STATIC, L"STATIC", STATIC_TEXT, L"orvalrd.dll", 0, 56, 25, 64, 8},
    {IDC_DRIVER_VERSION, L"STATIC", STATIC_TEXT, L"V ?.?.?.?", 0, 124, 25, 48, 8},
    {IDOK, L"BUTTON", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, L"OK", 0, 184, 10, 54, 16},
};

constexpr DWORD ABOUT_STYLE = WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_FIXEDSYS | DS_SETFONT;

const platform::DialogResource DIALOGS[] = {
    {IDD_ABOUTBOX, ENGLISH, ABOUT_STYLE, L"kestrova PC/SC QZ Status - Info", L"MS Shell Dlg", 8,
     22, 17, 254, 71, ABOUT_ITEMS, sizeof ABOUT_ITEMS / sizeof ABOUT_ITEMS[0]},
    {IDD_ABOUTBOX, GERMAN, ABOUT_STYLE, L"kestrova PC/SC QZ Status - Info", L"MS Shell Dlg", 8,
     22, 17, 254, 71, ABOUT_ITEMS, sizeof ABOUT_ITEMS / sizeof ABOUT_ITEMS[0]},
};

} // namespace

extern "C" const platform::ResourceDirectory KS_RESOURCE_DIRECTORY_SYMBOL = {
    STRINGS,
    sizeof STRINGS / sizeof STRINGS[0],
    TRAY_ICONS,
    TRAY_ICON_COUNT,
    ACCELERATOR_TABLES,
    sizeof ACCELERATOR_TABLES / sizeof ACCELERATOR_TABLES[0],
    DIALOGS,
    sizeof DIALOGS / sizeof DIALOGS[0],
};
