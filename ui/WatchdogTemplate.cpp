/*
 * Describes the main dialog as constant data: a control table, the template that points to it, and
 * the messages that fill the slot list. The control ids tie it to CWatchdogDlg, whose message map
 * and default texts use the same ones. Labels and group boxes share IDC_STATIC, so code cannot
 * single one out by id.
 */
#include "ui/WatchdogTemplate.h"

#include "ui/resource.h"

namespace {

// Control styles of the template, by kind.
constexpr DWORD kLabel = WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT;
// CBS_DROPDOWN keeps the field editable, so a slot can be typed as well as picked. CBS_SORT orders
// entries as text: "0" to "7" stay in numeric order, but a "10" would land before "2".
constexpr DWORD kCombo = WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | CBS_SORT | CBS_DROPDOWN;
// Without ES_AUTOHSCROLL, typing would stop at the width of the box.
constexpr DWORD kEdit = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
// The user can still select and copy the text, and the program can still set it.
constexpr DWORD kReadOnlyEdit = kEdit | ES_READONLY;
constexpr DWORD kButton = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
// Ignores clicks until the program enables it.
constexpr DWORD kDisabledButton = kButton | WS_DISABLED;
// A group box is a style of the button class, hence WC_BUTTON in its table rows. It has no
// WS_TABSTOP, so Tab passes it by.
constexpr DWORD kGroupBox = WS_CHILD | WS_VISIBLE | BS_GROUPBOX;

// Pins each combination to its number at compile time. For kEdit, child 0x40000000, visible
// 0x10000000, border 0x00800000, tab stop 0x00010000 and auto-scroll 0x80 add up to 0x50810080.
static_assert(kLabel == 0x50020000 && kCombo == 0x50210102 && kEdit == 0x50810080 &&
              kReadOnlyEdit == 0x50810880 && kButton == 0x50010000 &&
              kDisabledButton == 0x58010000 && kGroupBox == 0x50000007);

// In template order, which is the tab order and the stacking order (first on top).
// The height of IDC_SLOT includes its dropped-down list.
// clang-format off
constexpr DLGITEMTEMPLATE kControls[] = {
    // id                  class        text                             x    y    w    h   style
    {IDC_STATIC,           WC_STATIC,   L"DO Slot",                      17,  27,  31,  13, kLabel},
    {IDC_SLOT,             WC_COMBOBOX, L"",                             79,  24,  48,  57, kCombo},
    {IDC_STATIC,           WC_STATIC,   L"Total Channels",               140, 27,  50,  14, kLabel},
    {IDC_CHANNELS,         WC_EDIT,     L"",                             196, 24,  48,  14, kEdit},
    {IDC_STATIC,           WC_STATIC,   L"DO Value(Hex)",                17,  48,  51,  14, kLabel},
    {IDC_DO_VALUE,         WC_EDIT,     L"",                             79,  44,  48,  14, kEdit},
    {IDC_WRITE_DO,         WC_BUTTON,   L"Write DO",                     139, 44,  50,  14, kButton},
    {IDC_CLEAR_DO,         WC_BUTTON,   L"Clear DO",                     196, 66,  50,  14, kButton},
    {IDC_READ_DO,          WC_BUTTON,   L"Read DO",                      139, 66,  50,  14, kButton},
    {IDC_DO_READBACK,      WC_EDIT,     L"",                             79,  66,  48,  14, kEdit},
    {IDC_STATIC,           WC_STATIC,   L"Now WDT State :",              17,  112, 61,  15, kLabel},
    {IDC_WDT_STATE,        WC_EDIT,     L"",                             87,  109, 40,  14, kReadOnlyEdit},
    {IDC_STATIC,           WC_STATIC,   L"WDTTimeout",                   17,  135, 50,  14, kLabel},
    {IDC_WDT_TIMEOUT,      WC_EDIT,     L"",                             78,  134, 32,  14, kEdit},
    {IDC_STATIC,           WC_STATIC,   L"(S)",                          116, 139, 10,  8,  kLabel},
    {IDC_STATIC,           WC_STATIC,   L"The SafeValue :",              17,  155, 50,  14, kLabel},
    {IDC_SAFE_VALUE,       WC_EDIT,     L"",                             77,  152, 50,  14, kEdit},
    {IDC_ENABLE_WDT,       WC_BUTTON,   L"Set SafeValue and Enable WDT", 15,  169, 113, 14, kButton},
    {IDC_READ_SAFE_VALUE,  WC_BUTTON,   L"Read Safe Value : ",           132, 109, 62,  14, kButton},
    {IDC_SAFE_READBACK,    WC_EDIT,     L"",                             200, 109, 45,  14, kEdit},
    {IDC_DISABLE_WDT,      WC_BUTTON,   L"Disable WDT",                  198, 133, 46,  14, kButton},
    {IDC_WDT_STATUS,       WC_STATIC,   L"",                             141, 157, 100, 30, kLabel},
    {IDC_STOP_REFRESH,     WC_BUTTON,   L"Stop Refresh",                 132, 133, 62,  14, kDisabledButton},
    {IDC_STATIC,           WC_BUTTON,   L"Safe Value and WDT :",         7,   95,  244, 98, kGroupBox},
    {IDC_STATIC,           WC_STATIC,   L"Read DO",                      18,  70,  51,  14, kLabel},
    {IDC_STATIC,           WC_BUTTON,   L"Do Control : ",                7,   9,   244, 81, kGroupBox},
};
// clang-format on

constexpr DWORD kDialogStyle =
    WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
// WS_CAPTION is two bits, 0x00C00000, and the system menu adds 0x00080000, which gives the C8 in
// the middle.
static_assert(kDialogStyle == 0x90C800C0);

}  // namespace

// Positions and sizes are in dialog units, which scale with the font, so another face or point
// size resizes the whole layout. The group boxes run from x 7 to 7 + 244 = 251, leaving the same
// margin of 7 within the width of 258.
const DLGTEMPLATE kWatchdogDialogTemplate = {
    .caption = L"Quillmere",
    .x = 0,
    .y = 0,
    .cx = 258,
    .cy = 204,
    .style = kDialogStyle,
    .exStyle = WS_EX_CAPTIONOKBTN | WS_EX_APPWINDOW,
    .fontFace = L"MS Sans Serif",
    .pointSize = 8,
    .controls = kControls,
};

// CB_ADDSTRING adds an entry without selecting it, so the slot field starts blank. The length is
// repeated in the header and must change in both places.
const DLGINITENTRY kWatchdogDialogInit[8] = {
    {IDC_SLOT, CB_ADDSTRING, L"0"}, {IDC_SLOT, CB_ADDSTRING, L"1"}, {IDC_SLOT, CB_ADDSTRING, L"2"},
    {IDC_SLOT, CB_ADDSTRING, L"3"}, {IDC_SLOT, CB_ADDSTRING, L"4"}, {IDC_SLOT, CB_ADDSTRING, L"5"},
    {IDC_SLOT, CB_ADDSTRING, L"6"}, {IDC_SLOT, CB_ADDSTRING, L"7"},
};
