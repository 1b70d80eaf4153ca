// Resource identifiers of the module and of its language resource files. Included by
// the resource scripts (res/) and by the dialog code, so it holds only #defines.
#pragma once

// Language resource files: dialog templates.
#define IDD_WINPWD 101
#define IDD_EMPTYPWDWARN 102

// Module: banner bitmap and application icon.
#define IDB_BANNER 101
#define IDI_APP 103

// Language resource files: strings.
#define IDS_VERIFY_FAILED 102  // one argument: the system's text of the logon error
#define IDS_DEFAULT_TITLE 103  // may hold <<%PN%>>
#define IDS_DEFAULT_PROMPT 104

// Password dialog (IDD_WINPWD) controls.
#define IDC_BANNER 102
#define IDC_ACCOUNT 1001
#define IDC_PASSWORD 1002
#define IDC_PROMPT 1003
#define IDC_HYPERLINK 1004

// Empty-password warning (IDD_EMPTYPWDWARN) controls.
#define IDC_WARN_ICON 105
#define IDC_DONT_SHOW 1001

// Labels the code never addresses.
#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
