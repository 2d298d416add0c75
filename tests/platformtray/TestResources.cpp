// The resources of the test program: a few strings in English, German and
// French, two icons, an accelerator table and a dialog.

#include "TestResources.h"

#include <platform/Win32Resource.h>
#include <platform/Win32Window.h>

namespace {

constexpr LANGID ENGLISH = MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT);
constexpr LANGID GERMAN = MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT);
constexpr LANGID FRENCH = MAKELANGID(0x0C, SUBLANG_DEFAULT);

const platform::StringResource STRINGS[] = {
    {ENGLISH, TEST_STRING_GREETING, u"Hello"},
    {GERMAN, TEST_STRING_GREETING, u"Hallo"},
    {FRENCH, TEST_STRING_GREETING, u"Bonjour"},
    {ENGLISH, TEST_STRING_ENGLISH_ONLY, u"Only in English \u2013 with a dash"},
};

const BYTE PICTURE[] = {0x89, 'P', 'N', 'G'};
const platform::IconImage IMAGES[] = {{16, PICTURE, sizeof PICTURE}};
const platform::IconResource ICONS[] = {
    {TEST_ICON_FIRST, IMAGES, 1},
    {TEST_ICON_SECOND, IMAGES, 1},
};

const ACCEL ACCELERATORS[] = {
    {FALT, '?', TEST_COMMAND_ALT_QUESTION},
    {0, 'x', TEST_COMMAND_PLAIN_X},
    {FVIRTKEY, 'K', TEST_COMMAND_VIRTUAL_K},
};
const platform::AcceleratorResource ACCELERATOR_TABLES[] = {
    {TEST_ACCELERATORS, ACCELERATORS, sizeof ACCELERATORS / sizeof ACCELERATORS[0]},
};

const platform::DialogItemResource ITEMS[] = {
    {-1, u"STATIC", WS_CHILD | SS_NOPREFIX, u"first unnamed", 0, 0, 0, 10, 8},
    {TEST_ITEM_TEXT, u"STATIC", WS_CHILD | SS_NOPREFIX, u"initial", 0, 0, 10, 10, 8},
    {-1, u"STATIC", WS_CHILD | SS_NOPREFIX, u"second unnamed", 0, 0, 20, 10, 8},
    {TEST_ITEM_ICON, u"STATIC", WS_CHILD | SS_ICON, nullptr, TEST_ICON_SECOND, 0, 30, 20, 20},
    {IDOK, u"BUTTON", WS_CHILD | BS_DEFPUSHBUTTON, u"OK", 0, 40, 0, 20, 10},
};
const platform::DialogResource DIALOGS[] = {
    {TEST_DIALOG, ENGLISH, DS_MODALFRAME, u"Test dialog", u"MS Shell Dlg", 8, 0, 0, 100, 50,
     ITEMS, sizeof ITEMS / sizeof ITEMS[0]},
};

} // namespace

extern "C" const platform::ResourceDirectory KS_RESOURCE_DIRECTORY_SYMBOL = {
    STRINGS, sizeof STRINGS / sizeof STRINGS[0],
    ICONS, sizeof ICONS / sizeof ICONS[0],
    ACCELERATOR_TABLES, sizeof ACCELERATOR_TABLES / sizeof ACCELERATOR_TABLES[0],
    DIALOGS, sizeof DIALOGS / sizeof DIALOGS[0],
};
