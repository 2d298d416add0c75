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
    {ENGLISH, IDS_APP_TITLE, u"kestrova PC/SC QZ Status"},
    {ENGLISH, IDS_INSTANCE_NAME, u"KSQZTRAY"},
    {ENGLISH, IDS_NO_INFORMATION, u"kestrova PC/SC QZ Status - No information"},
    {ENGLISH, IDS_NO_CARD, u"kestrova PC/SC QZ Status - No card present"},
    {ENGLISH, IDS_CARD_INSERTED, u"kestrova PC/SC QZ Status - Card [%c] inserted"},
    {ENGLISH, IDS_CARD_IN_USE, u"kestrova PC/SC QZ Status - Card [%c] in use"},
    {ENGLISH, IDS_SYSTEM_ERROR, u"kestrova PC/SC QZ Status \u2013 System error"},
    {ENGLISH, IDS_SHORT_INSERTED, u"Card [%c] inserted"},
    {ENGLISH, IDS_SHORT_IN_USE, u"Card [%c] in use"},
    {ENGLISH, IDS_EXIT, u"Exit"},
    {ENGLISH, IDS_INFO, u"Info"},

    {GERMAN, IDS_APP_TITLE, u"kestrova PC/SC QZ Status"},
    {GERMAN, IDS_INSTANCE_NAME, u"KSQZTRAY"},
    {GERMAN, IDS_NO_INFORMATION, u"kestrova PC/SC QZ Status - Keine Informationen"},
    {GERMAN, IDS_NO_CARD, u"kestrova PC/SC QZ Status - Karte nicht vorhanden"},
    {GERMAN, IDS_CARD_INSERTED, u"kestrova PC/SC QZ Status - Karte [%c] eingelegt"},
    {GERMAN, IDS_CARD_IN_USE, u"kestrova PC/SC QZ Status - Karte [%c] in Benutzung"},
    {GERMAN, IDS_SYSTEM_ERROR, u"kestrova PC/SC QZ Status \u2013 Systemfehler"},
    {GERMAN, IDS_SHORT_INSERTED, u"Karte [%c] eingelegt"},
    {GERMAN, IDS_SHORT_IN_USE, u"Karte [%c] in Benutzung"},
    {GERMAN, IDS_EXIT, u"Beenden"},
    {GERMAN, IDS_INFO, u"Info"},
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
    {IDC_ABOUT_ICON, u"STATIC", WS_CHILD | WS_VISIBLE | SS_ICON, nullptr, IDI_ORVALSTAT, 17, 9, 20, 20},
    {IDC_STATIC, u"STATIC", STATIC_TEXT, u"orvalstat.exe", 0, 56, 10, 63, 8},
    {IDC_TRAY_VERSION, u"STATIC", STATIC_TEXT, u"V ?.?.?.?", 0, 124, 10, 48, 8},
    {IDC_STATIC, u"STATIC", STATIC_TEXT, u"orvalrd.dll", 0, 56, 25, 64, 8},
    {IDC_DRIVER_VERSION, u"STATIC", STATIC_TEXT, u"V ?.?.?.?", 0, 124, 25, 48, 8},
    {IDOK, u"BUTTON", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, u"OK", 0, 184, 10, 54, 16},
};

constexpr DWORD ABOUT_STYLE = WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_FIXEDSYS | DS_SETFONT;

const platform::DialogResource DIALOGS[] = {
    {IDD_ABOUTBOX, ENGLISH, ABOUT_STYLE, u"kestrova PC/SC QZ Status - Info", u"MS Shell Dlg", 8,
     22, 17, 254, 71, ABOUT_ITEMS, sizeof ABOUT_ITEMS / sizeof ABOUT_ITEMS[0]},
    {IDD_ABOUTBOX, GERMAN, ABOUT_STYLE, u"kestrova PC/SC QZ Status - Info", u"MS Shell Dlg", 8,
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
