#pragma once

// Resource ids of orvalstat.

// Icons.
#define IDI_ORVALSTAT 132   // the program: the card picture
#define IDI_NO_CARD 133     // orange mark: no card present, or system error
#define IDI_INSERTED 134    // green mark: card inserted
#define IDI_IN_USE 135      // blue mark: card in use

// The about dialog and its items.
#define IDD_ABOUTBOX 103
#define IDC_ABOUT_ICON 2
#define IDC_TRAY_VERSION 145
#define IDC_DRIVER_VERSION 146
#define IDC_STATIC (-1)

// Accelerators and menu commands.
#define IDC_ORVALSTAT 109
#define IDM_ABOUT 104
#define IDM_EXIT 105

// Strings.
#define IDS_APP_TITLE 103
#define IDS_INSTANCE_NAME 109
#define IDS_NO_INFORMATION 120
#define IDS_NO_CARD 121
#define IDS_CARD_INSERTED 122
#define IDS_CARD_IN_USE 123
#define IDS_SYSTEM_ERROR 124
#define IDS_SHORT_INSERTED 130
#define IDS_SHORT_IN_USE 131
#define IDS_EXIT 141
#define IDS_INFO 142
