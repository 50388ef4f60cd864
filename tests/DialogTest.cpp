// The main dialog as it is built: its controls, its state at start, its keys and its colours.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "framework/Font.h"
#include "framework/testing/DialogDriver.h"
#include "framework/testing/IconCheck.h"
#include "ui/WatchdogDlg.h"

namespace {

// One row of kLayout. The row's place in the table is the control's expected place in
// driver.Controls(), because labels and group boxes share the id -1 and cannot be told apart by
// id. The position and size are in dialog units and are converted to pixels only when compared.
struct ExpectedControl {
    int id;
    ControlType type;
    const wchar_t* text;
    int x, y, w, h;
    bool enabled;
};

// These short names keep the rows of kLayout in columns. Three of them, kCombo, kEdit and
// kReadOnly, also decide which controls the screen reader test counts as fields.
constexpr ControlType kLabel = ControlType::Static;
constexpr ControlType kCombo = ControlType::ComboBox;
constexpr ControlType kEdit = ControlType::Edit;
constexpr ControlType kReadOnly = ControlType::ReadOnlyEdit;
constexpr ControlType kButton = ControlType::PushButton;
constexpr ControlType kGroup = ControlType::GroupBox;

// clang-format off
const ExpectedControl kLayout[] = {
    {-1,                  kLabel,    L"DO Slot",                      17,  27,  31,  13, true},
    {IDC_SLOT,            kCombo,    L"",                             79,  24,  48,  57, true},
    {-1,                  kLabel,    L"Total Channels",               140, 27,  50,  14, true},
    {IDC_CHANNELS,        kEdit,     L"32",                           196, 24,  48,  14, true},
    {-1,                  kLabel,    L"DO Value(Hex)",                17,  48,  51,  14, true},
    {IDC_DO_VALUE,        kEdit,     L"ffffffff",                     79,  44,  48,  14, true},
    {IDC_WRITE_DO,        kButton,   L"Write DO",                     139, 44,  50,  14, true},
    {IDC_CLEAR_DO,        kButton,   L"Clear DO",                     196, 66,  50,  14, true},
    {IDC_READ_DO,         kButton,   L"Read DO",                      139, 66,  50,  14, true},
    {IDC_DO_READBACK,     kEdit,     L"",                             79,  66,  48,  14, true},
    {-1,                  kLabel,    L"Now WDT State :",              17,  112, 61,  15, true},
    {IDC_WDT_STATE,       kReadOnly, L"",                             87,  109, 40,  14, true},
    {-1,                  kLabel,    L"WDTTimeout",                   17,  135, 50,  14, true},
    {IDC_WDT_TIMEOUT,     kEdit,     L"10",                           78,  134, 32,  14, true},
    {-1,                  kLabel,    L"(S)",                          116, 139, 10,  8,  true},
    {-1,                  kLabel,    L"The SafeValue :",              17,  155, 50,  14, true},
    {IDC_SAFE_VALUE,      kEdit,     L"0",                            77,  152, 50,  14, true},
    {IDC_ENABLE_WDT,      kButton,   L"Set SafeValue and Enable WDT", 15,  169, 113, 14, true},
    {IDC_READ_SAFE_VALUE, kButton,   L"Read Safe Value : ",           132, 109, 62,  14, true},
    {IDC_SAFE_READBACK,   kEdit,     L"",                             200, 109, 45,  14, true},
    {IDC_DISABLE_WDT,     kButton,   L"Disable WDT",                  198, 133, 46,  14, true},
    {IDC_WDT_STATUS,      kLabel,    L"",                             141, 157, 100, 30, true},
    {IDC_STOP_REFRESH,    kButton,   L"Stop Refresh",                 132, 133, 62,  14, false},
    {-1,                  kGroup,    L"Safe Value and WDT :",         7,   95,  244, 98, true},
    {-1,                  kLabel,    L"Read DO",                      18,  70,  51,  14, true},
    {-1,                  kGroup,    L"Do Control : ",                7,   9,   244, 81, true},
};
// clang-format on

class DialogTest : public testing::Test {
  protected:
    // The order of these two members matters: the driver is built on the dialog, so the dialog
    // must be constructed before it and destroyed after it. GoogleTest makes a new fixture for
    // each test, so no test sees what another typed.
    CWatchdogDlg dialog;
    CDialogDriver driver{dialog};
};

// Walks the dialog's controls and kLayout side by side. Sizes are compared in pixels computed from
// the base units, so those are checked first: if they were off, every position below would be off
// with them. At 6 pixels for four horizontal units, the client width of 258 units is 258 * 6 / 4 =
// 387 pixels.
TEST_F(DialogTest, HasTheTemplatesControlsInOrderWithTheirGeometryInDialogUnits) {
    const DialogBaseUnits units = driver.BaseUnits();
    EXPECT_EQ(units.cx, 6);  // the stand-in face keeps the original's proportions
    EXPECT_EQ(units.cy, 13);
    EXPECT_EQ(driver.Caption(), L"Quillmere");
    EXPECT_EQ(driver.ClientWidth(), DialogUnitsToPixelsX(258, units));
    EXPECT_EQ(driver.ClientHeight(), DialogUnitsToPixelsY(204, units));

    const std::vector<ControlInfo> controls = driver.Controls();
    // Must stop the test on a mismatch: the loop runs over the controls and indexes kLayout with
    // the same counter, so one control too many would read past the table.
    ASSERT_EQ(controls.size(), std::size(kLayout));
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const ExpectedControl& want = kLayout[i];
        const ControlInfo& got = controls[i];
        // Names the row in each failure below. The number is needed beside the id, since many rows
        // have the id -1, and it counts from 1.
        SCOPED_TRACE(testing::Message() << "control #" << i + 1 << " id " << want.id);
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.type, want.type);
        EXPECT_EQ(got.text, want.text);
        EXPECT_EQ(got.enabled, want.enabled);
        EXPECT_TRUE(got.visible);
        EXPECT_EQ(got.x, DialogUnitsToPixelsX(want.x, units));
        EXPECT_EQ(got.y, DialogUnitsToPixelsY(want.y, units));
        EXPECT_EQ(got.width, DialogUnitsToPixelsX(want.w, units));
        if (want.type == kCombo) {
            // The template's height includes the list; the closed field is shorter.
            EXPECT_LT(got.height, DialogUnitsToPixelsY(want.h, units));
        } else {
            EXPECT_EQ(got.height, DialogUnitsToPixelsY(want.h, units));
        }
    }
}

// Nothing has been typed or clicked yet, so this is purely what the dialog sets up for itself. The
// slot field is empty although its list has eight entries: none of them is selected at start.
TEST_F(DialogTest, RightAfterStartShowsTheDefaultsTheSlotListAndTheFocusOnTheSlot) {
    EXPECT_EQ(driver.ComboItems(IDC_SLOT),
              (std::vector<std::wstring>{L"0", L"1", L"2", L"3", L"4", L"5", L"6", L"7"}));
    EXPECT_EQ(driver.Text(IDC_SLOT), L"");
    EXPECT_EQ(driver.Text(IDC_WDT_TIMEOUT), L"10");
    EXPECT_EQ(driver.Text(IDC_CHANNELS), L"32");
    EXPECT_EQ(driver.Text(IDC_DO_VALUE), L"ffffffff");
    EXPECT_EQ(driver.Text(IDC_SAFE_VALUE), L"0");
    for (int empty : {IDC_DO_READBACK, IDC_SAFE_READBACK, IDC_WDT_STATE, IDC_WDT_STATUS}) {
        EXPECT_EQ(driver.Text(empty), L"") << empty;
    }
    EXPECT_FALSE(driver.IsEnabled(IDC_STOP_REFRESH));
    EXPECT_EQ(driver.FocusedId(), IDC_SLOT);
    EXPECT_TRUE(driver.HasIcon());
    // The global handle must refer to this dialog while it is open.
    EXPECT_EQ(g_hMainDlg, driver.Handle());
}

// The window's icon, drawn at each of its sizes, lets the title bar show through its corners, as
// the icon file's masks say.
TEST_F(DialogTest, TheWindowsIconIsTransparentOutsideItsRoundFace) {
    // The same three counts, 108, 56 and 20, are expected of the decoded 24-bit images in the icon
    // test further down. If the icon changes, both places have to change.
    EXPECT_EQ(driver.IconTransparentPixels(48), 108);
    EXPECT_EQ(driver.IconTransparentPixels(32), 56);
    EXPECT_EQ(driver.IconTransparentPixels(16), 20);
}

// A field takes the nearest label before it in the template, even across other controls.
// IDC_SAFE_READBACK follows two buttons and the IDC_SAFE_VALUE field, so it shares the name "The
// SafeValue :" with that field.
TEST_F(DialogTest, EveryFieldIsNamedForScreenReadersByTheLabelBeforeItInTemplateOrder) {
    const struct {
        int id;
        const wchar_t* name;
    } fields[] = {
        {IDC_SLOT, L"DO Slot"},
        {IDC_CHANNELS, L"Total Channels"},
        {IDC_DO_VALUE, L"DO Value(Hex)"},
        {IDC_DO_READBACK, L"DO Value(Hex)"},  // the buttons between them are no labels
        {IDC_WDT_STATE, L"Now WDT State :"},
        {IDC_WDT_TIMEOUT, L"WDTTimeout"},
        {IDC_SAFE_VALUE, L"The SafeValue :"},
        {IDC_SAFE_READBACK, L"The SafeValue :"},
    };
    std::size_t fieldCount = 0;
    for (const ControlInfo& control : driver.Controls()) {
        std::wstring name;  // labels, buttons and group boxes are read by their own text
        // A control that is not in the table keeps an empty expected name, so the comparison after
        // this loop also requires that buttons, labels and group boxes carry no name of their own.
        for (const auto& field : fields) {
            if (field.id == control.id) {
                name = field.name;
            }
        }
        // Without this check, a new field absent from the table would pass whenever its accessible
        // name was empty too, which is the very case the test is meant to catch.
        if (control.type == kEdit || control.type == kReadOnly || control.type == kCombo) {
            ++fieldCount;
            EXPECT_NE(name, L"") << "field " << control.id << " is missing from the table";
        }
        EXPECT_EQ(control.accessibleName, name) << control.id;
    }
    // The opposite direction: the loop has shown that each field has a row, and equal counts show
    // that no row is left over for a control that no longer exists.
    EXPECT_EQ(fieldCount, std::size(fields));
}

// Checks the tab order forwards and backwards with Stop Refresh disabled, then forwards once more
// with it enabled.
TEST_F(DialogTest, TabVisitsTheTabStopsInTemplateOrderSkippingDisabledStopRefresh) {
    const std::vector<int> withoutStop = {
        IDC_SLOT,       IDC_CHANNELS,        IDC_DO_VALUE,      IDC_WRITE_DO,    IDC_CLEAR_DO,
        IDC_READ_DO,    IDC_DO_READBACK,     IDC_WDT_STATE,     IDC_WDT_TIMEOUT, IDC_SAFE_VALUE,
        IDC_ENABLE_WDT, IDC_READ_SAFE_VALUE, IDC_SAFE_READBACK, IDC_DISABLE_WDT};
    // Starts at the slot and notes the focus before each key press and once after the last, so
    // `count` presses give count + 1 ids. With the 14 stops of withoutStop that is 15 ids, the
    // first and last of them the slot.
    const auto visit = [&](DriverKey key, std::size_t count) {
        std::vector<int> visited;
        driver.Focus(IDC_SLOT);
        for (std::size_t i = 0; i < count; ++i) {
            visited.push_back(driver.FocusedId());
            driver.PressKey(key);
        }
        visited.push_back(driver.FocusedId());
        return visited;
    };
    // The expected round trip: all the stops, then the slot again, which shows that Tab wraps
    // round from the last stop.
    std::vector<int> cycle = withoutStop;
    cycle.push_back(IDC_SLOT);
    EXPECT_EQ(visit(DriverKey::Tab, withoutStop.size()), cycle);
    // Reversing the list gives the backward trip directly, because it begins and ends with the
    // slot.
    std::vector<int> backwards(cycle.rbegin(), cycle.rend());
    EXPECT_EQ(visit(DriverKey::BackTab, withoutStop.size()), backwards);

    // Enables the button through its window alone; no watchdog is armed for this.
    dialog.GetDlgItem(IDC_STOP_REFRESH)->EnableWindow(TRUE);
    // Stop Refresh follows Disable WDT in the template and is the last stop, so it goes just
    // before the closing slot. The trip then takes one press more, 15 instead of 14.
    cycle.insert(cycle.end() - 1, IDC_STOP_REFRESH);
    EXPECT_EQ(visit(DriverKey::Tab, withoutStop.size() + 1), cycle);
}

// The typed 99 and 1234 are gone after Enter because the OK path writes the values the dialog
// holds back to the controls, without first taking in what was typed. The controls can still be
// read after the dialog has ended, and the last two checks depend on that.
TEST_F(DialogTest, EnterInAnEditEndsThroughOkWhichWritesTheDefaultsAgain) {
    driver.Type(IDC_CHANNELS, L"99");
    driver.Type(IDC_DO_VALUE, L"1234");
    driver.PressKey(DriverKey::Enter);
    EXPECT_FALSE(driver.IsOpen());
    EXPECT_EQ(driver.EndCode(), IDOK);
    EXPECT_EQ(driver.Text(IDC_CHANNELS), L"32");
    EXPECT_EQ(driver.Text(IDC_DO_VALUE), L"ffffffff");
}

// The counterpart of the Enter test: cancelling writes nothing back, so the typed 99 is still in
// the field.
TEST_F(DialogTest, EscapeEndsThroughCancelAtOnce) {
    driver.Type(IDC_CHANNELS, L"99");
    driver.PressKey(DriverKey::Escape);
    EXPECT_FALSE(driver.IsOpen());
    EXPECT_EQ(driver.EndCode(), IDCANCEL);
    EXPECT_EQ(driver.Text(IDC_CHANNELS), L"99");
}

// The slot field takes free text, even a number outside its list. Tab moves the focus away, so the
// list is checked after the edit is finished, and it still holds its eight entries.
TEST_F(DialogTest, ATypedSlotNeverEntersTheList) {
    driver.Type(IDC_SLOT, L"12");
    driver.PressKey(DriverKey::Tab);
    EXPECT_EQ(driver.Text(IDC_SLOT), L"12");
    EXPECT_EQ(driver.ComboItems(IDC_SLOT).size(), 8u);
}

TEST_F(DialogTest, StatusTextDrawsRedInTwelvePointArialAndNothingElseDoes) {
    // Both texts are tried because the look must not depend on which message is shown.
    for (const wchar_t* text : {L"Refresh!!", L"WDT timeout!!"}) {
        dialog.SetDlgItemText(IDC_WDT_STATUS, text);
        driver.Redraw(IDC_WDT_STATUS);
        const DrawnLook status = driver.LastDrawn(IDC_WDT_STATUS);
        // The rest of the look means nothing if the control was not painted, so the test stops
        // here in that case.
        ASSERT_TRUE(status.drawn);
        EXPECT_EQ(status.textColor, RGB(255, 0, 0)) << text;
        EXPECT_EQ(status.fontFace, L"Arial");
        EXPECT_EQ(status.resolvedFace, L"Liberation Sans");  // Arial's metric twin
        // Twelve points are 120 tenths of a point, and an inch has 720 of them, so at 96 dpi the
        // height is 96 * 120 / 720 = 16 pixels. The other controls below use 11.
        EXPECT_EQ(status.fontPixelHeight, 96 * 120 / 720);
        EXPECT_TRUE(status.defaultBrush);
    }
    // A read-only field, an edit and a button stand for the other kinds of control; the red and
    // the Arial face must not spread to them.
    for (int other : {IDC_WDT_STATE, IDC_CHANNELS, IDC_WRITE_DO}) {
        driver.Redraw(other);
        const DrawnLook look = driver.LastDrawn(other);
        ASSERT_TRUE(look.drawn) << other;
        EXPECT_NE(look.textColor, RGB(255, 0, 0)) << other;
        EXPECT_EQ(look.fontFace, L"DejaVu Sans Condensed") << other;
        EXPECT_EQ(look.fontPixelHeight, 11) << other;
        EXPECT_TRUE(look.defaultBrush) << other;
    }
}

// Does not use the fixture, whose dialog would already exist when the test body starts: the first
// sheet has to be in force before the dialog is built.
TEST(DialogStyleSheet, StatusTextStaysRedUnderTheApplicationsStyleSheet) {
    constexpr COLORREF kRed = RGB(255, 0, 0);
    // The sheet belongs to the whole application and would carry over into later tests. The
    // destructor resets it on each way out, and since the object is declared before the dialog, it
    // runs after the dialog and its driver are gone.
    struct SheetForTheTest {
        ~SheetForTheTest() { CDialogDriver::SetApplicationStyleSheet(""); }
    } restore;
    const struct {
        const char* sheet;
        COLORREF color;
    } sheets[] = {
        {"QWidget { color: blue; }", RGB(0, 0, 255)},  // from the start, as -stylesheet gives it
        {"QLabel, QPushButton { color: #00a000; }", RGB(0, 160, 0)},  // while the dialog runs
    };
    CDialogDriver::SetApplicationStyleSheet(sheets[0].sheet);
    CWatchdogDlg dialog;
    CDialogDriver driver(dialog);
    dialog.SetDlgItemText(IDC_WDT_STATUS, L"WDT timeout!!");
    // The first pass sets the sheet already in force; the second replaces it under the open
    // dialog, so both ways of getting a sheet are covered.
    for (const auto& sheet : sheets) {
        CDialogDriver::SetApplicationStyleSheet(sheet.sheet);
        driver.Redraw(IDC_WDT_STATUS);
        EXPECT_TRUE(driver.DrawsInColor(IDC_WDT_STATUS, kRed)) << sheet.sheet;
        EXPECT_FALSE(driver.DrawsInColor(IDC_WDT_STATUS, sheet.color)) << sheet.sheet;
        // The button is the control sample. If the sheet were ignored, the status text would stay
        // red for the wrong reason and the two checks above would prove nothing.
        EXPECT_TRUE(driver.DrawsInColor(IDC_WRITE_DO, sheet.color)) << "the sheet is in force";
        EXPECT_FALSE(driver.DrawsInColor(IDC_WRITE_DO, kRed));
    }
}

// Compares two buttons instead of naming a grey, so the test does not depend on the palette: the
// disabled one must differ from the enabled one, and must match it once enabled.
TEST_F(DialogTest, DisabledStopRefreshIsGreyedAfterItsColourRequests) {
    driver.Redraw(IDC_STOP_REFRESH);
    driver.Redraw(IDC_DISABLE_WDT);
    EXPECT_NE(driver.ShownTextColor(IDC_STOP_REFRESH), driver.ShownTextColor(IDC_DISABLE_WDT));
    dialog.GetDlgItem(IDC_STOP_REFRESH)->EnableWindow(TRUE);
    // Drawn again so that the colour compared is the one used in the enabled state.
    driver.Redraw(IDC_STOP_REFRESH);
    EXPECT_EQ(driver.ShownTextColor(IDC_STOP_REFRESH), driver.ShownTextColor(IDC_DISABLE_WDT));
}

TEST_F(DialogTest, StatusFontIsMadeOnceOverManyRedraws) {
    driver.Redraw(IDC_WDT_STATUS);
    // The count is taken after the first redraw, so the status font is already in it. Requiring at
    // least one shows that the counter works at all.
    const int fontsMade = CFont::CreatedCount();
    EXPECT_GE(fontsMade, 1);
    for (int i = 0; i < 200; ++i) {
        // Alternates an empty text with a message so that each pass has something new to draw. A
        // font made per redraw would raise the count by 200. The last pass, 199, is odd and leaves
        // the message on show for the check of the face below.
        dialog.SetDlgItemText(IDC_WDT_STATUS, i % 2 ? L"Refresh!!" : L"");
        driver.Redraw(IDC_WDT_STATUS);
    }
    EXPECT_EQ(CFont::CreatedCount(), fontsMade);
    EXPECT_EQ(driver.LastDrawn(IDC_WDT_STATUS).fontFace, L"Arial");
}

TEST(DialogResources, IconHasNineImagesAndTheVersionBlockNamesTheProgram) {
    const AfxIconResource* icon = AfxFindIconResource(IDI_APP_ICON);
    ASSERT_NE(icon, nullptr);
    // Reads a 16-bit number from the raw icon bytes, low byte first, as the ICO format stores it.
    const auto word = [&](std::size_t at) { return icon->data[at] | (icon->data[at + 1] << 8); };
    ASSERT_EQ(word(4), 9);                    // images in the icon directory
    std::vector<std::pair<int, int>> images;  // size and bits per pixel of each
    for (int i = 0; i < 9; ++i) {
        // The icon directory has a header of 6 bytes and then 16 bytes per image; an entry starts
        // with the width and has the bits per pixel at offset 6. The second entry is thus at 22
        // and its bits at 28.
        const std::size_t entry = 6 + 16 * i;
        images.emplace_back(icon->data[entry], word(entry + 6));
    }
    const std::vector<std::pair<int, int>> expected = {
        {48, 4}, {48, 8}, {48, 24}, {32, 4}, {32, 8}, {32, 24}, {16, 4}, {16, 8}, {16, 24}};
    EXPECT_EQ(images, expected);
    // Its bitmaps are decoded by the framework, which loads no image plugin for them, into what
    // the window system's ICO reader makes of them.
    const IconDecoding decoding = DecodeIconBesideReader(icon->data, icon->size);
    EXPECT_EQ(decoding.images, 9);
    EXPECT_EQ(decoding.imagesLoaded, 3);  // the window's icon keeps the last image of each size
    EXPECT_TRUE(decoding.decodedByFramework);
    EXPECT_TRUE(decoding.sameAsReader);
    // The images kept are the 24-bit ones, transparent where their masks say, outside the round
    // face: the same pixels as the ICO reader leaves transparent in the images of 4 and 8 bits of
    // each size (it leaves a 24-bit image's mask unread, so it cannot be compared with those).
    std::vector<std::vector<int>> kept;  // size, bits and transparent pixels of each
    for (const LoadedIconImage& image : decoding.loaded) {
        kept.push_back({image.width, image.bits, image.transparent});
    }
    EXPECT_EQ(kept, (std::vector<std::vector<int>>{{48, 24, 108}, {32, 24, 56}, {16, 24, 20}}));
    // One match for each of the three sizes.
    EXPECT_EQ(decoding.trueColourMaskedAsReadersPaletted, 3);

    // The version is written once, in project(VERSION).
    const std::string text = QUILLMERE_VERSION;
    std::vector<WORD> numbers;
    std::istringstream parts(text);
    for (std::string part; std::getline(parts, part, '.');) {
        numbers.push_back(static_cast<WORD>(std::stoi(part)));
    }
    // The resource holds four numbers for each version, so a project version with fewer or more
    // parts could not match it.
    ASSERT_EQ(numbers.size(), 4u) << text;
    const AfxVersionResource* version = AfxFindVersionResource(VS_VERSION_INFO);
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::vector<WORD>(version->fixed.fileVersion, version->fixed.fileVersion + 4),
              numbers);
    EXPECT_EQ(std::vector<WORD>(version->fixed.productVersion, version->fixed.productVersion + 4),
              numbers);
    // Widening character by character is enough here, as a version of digits and dots is plain
    // ASCII.
    EXPECT_EQ(version->fileVersion, std::wstring(text.begin(), text.end()));
    EXPECT_EQ(version->productVersion, std::wstring(text.begin(), text.end()));
    EXPECT_STREQ(version->internalName, L"Quillmere.exe");
    EXPECT_STREQ(version->originalFilename, L"Quillmere.exe");
    EXPECT_EQ(version->language, 0x0409);
    EXPECT_EQ(version->codePage, 1252);
}

// Both dialogs live in one process, one after the other. What was typed into the first must not
// reach the second through a global, a static or anything stored.
TEST(DialogRestart, ASecondStartShowsTheSameDefaultsAgain) {
    {
        // The inner block destroys the first dialog and its driver before the second dialog is
        // made.
        CWatchdogDlg first;
        CDialogDriver driver(first);
        driver.Type(IDC_WDT_TIMEOUT, L"3");
        driver.Type(IDC_SLOT, L"4");
        driver.PressKey(DriverKey::Escape);
    }
    CWatchdogDlg second;
    CDialogDriver driver(second);
    EXPECT_EQ(driver.Text(IDC_WDT_TIMEOUT), L"10");
    EXPECT_EQ(driver.Text(IDC_SLOT), L"");
}

}  // namespace
