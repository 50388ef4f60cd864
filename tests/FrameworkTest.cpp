// The framework layer with a small dialog of its own: handles, texts, timers, keys, the
// message box's loop and texts set from other threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "framework/Dialog.h"
#include "framework/WinApi.h"
#include "framework/testing/DialogDriver.h"
#include "framework/testing/FontLoads.h"
#include "framework/testing/IconCheck.h"

namespace {

constexpr UINT IDD_PROBE = 900;
constexpr UINT IDD_SMALL_PROBE = 901;
constexpr int IDC_FIELD = 100;
constexpr int IDC_SHOW_BOX = 101;
constexpr int IDC_COUNT = 102;
constexpr int IDC_LABEL = 103;
constexpr int IDC_NARROW = 104;

constexpr DWORD kEdit = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
constexpr DWORD kButton = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
constexpr DWORD kLabel = WS_CHILD | WS_VISIBLE | WS_GROUP;

constexpr DLGITEMTEMPLATE kProbeControls[] = {
    {IDC_FIELD, WC_EDIT, L"", 10, 10, 60, 14, kEdit},
    {IDC_SHOW_BOX, WC_BUTTON, L"Box", 10, 30, 40, 14, kButton},
    {IDC_COUNT, WC_BUTTON, L"Count", 60, 30, 40, 14, kButton},
    {IDC_LABEL, WC_STATIC, L"", 10, 50, 90, 10, kLabel},
    {IDC_NARROW, WC_STATIC, L"Condensed to fit", 10, 60, 40, 10, kLabel},
};
constexpr DLGTEMPLATE kProbeTemplate = {
    L"Probe",      0, 0, 120, 70, WS_POPUP | WS_VISIBLE | WS_CAPTION, 0, L"MS Sans Serif", 8,
    kProbeControls};
// The same controls in a font of a size that no other dialog of these tests uses.
constexpr int kSmallProbePoints = 7;
constexpr DLGTEMPLATE kSmallProbeTemplate = {L"Small probe",
                                             0,
                                             0,
                                             120,
                                             70,
                                             WS_POPUP | WS_VISIBLE | WS_CAPTION,
                                             0,
                                             L"MS Sans Serif",
                                             kSmallProbePoints,
                                             kProbeControls};
// An editable combo box with a list.
constexpr UINT IDD_COMBO_PROBE = 902;
constexpr int IDC_CHOICE = 105;
constexpr DLGITEMTEMPLATE kComboProbeControls[] = {
    {IDC_CHOICE, WC_COMBOBOX, L"", 10, 10, 80, 60, kButton | CBS_DROPDOWN},
};
constexpr DLGTEMPLATE kComboProbeTemplate = {
    L"Combo probe",     0, 0, 120, 70, WS_POPUP | WS_VISIBLE | WS_CAPTION, 0, L"MS Sans Serif", 8,
    kComboProbeControls};
constexpr DLGINITENTRY kComboProbeItems[] = {{IDC_CHOICE, CB_ADDSTRING, L"Alpha"},
                                             {IDC_CHOICE, CB_ADDSTRING, L"Gamma"}};
const AfxDialogResource kProbeDialogs[] = {
    {IDD_PROBE, &kProbeTemplate, {}},
    {IDD_SMALL_PROBE, &kSmallProbeTemplate, {}},
    {IDD_COMBO_PROBE, &kComboProbeTemplate, kComboProbeItems}};
const AfxResourceRegistration kProbeResources({kProbeDialogs, {}, {}});

class CProbeDlg : public CDialog {
  public:
    CProbeDlg() : CDialog(IDD_PROBE) {}
    std::vector<UINT_PTR> ticks;
    int counted = 0;
    int exchanges = 0;
    bool boxReturned = false;

  protected:
    void DoDataExchange(CDataExchange*) override { ++exchanges; }
    void OnShowBox() {
        boxReturned = false;
        MessageBox(nullptr, _T("Something failed"), _T("Probe"), MB_OK);
        boxReturned = true;
    }
    void OnCount() { ++counted; }
    void OnProbeTimer(UINT_PTR id) { ticks.push_back(id); }

    DECLARE_MESSAGE_MAP(CProbeDlg)
};

const AfxMessageEntry<CProbeDlg> CProbeDlg::messageEntries[] = {
    ON_BN_CLICKED(IDC_SHOW_BOX, &CProbeDlg::OnShowBox),
    ON_BN_CLICKED(IDC_COUNT, &CProbeDlg::OnCount),
    ON_WM_TIMER(&CProbeDlg::OnProbeTimer),
};
IMPLEMENT_MESSAGE_MAP(CProbeDlg, CDialog)

// Ends its own modal run from a timer tick.
class CSelfEndingDlg : public CDialog {
  public:
    CSelfEndingDlg() : CDialog(IDD_PROBE) {}
    HWND handleWhileOpen = nullptr;

  protected:
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        handleWhileOpen = GetSafeHwnd();
        SetTimer(5, 10, nullptr);
        return TRUE;
    }
    void OnEndTimer(UINT_PTR) { EndDialog(42); }

    DECLARE_MESSAGE_MAP(CSelfEndingDlg)
};

const AfxMessageEntry<CSelfEndingDlg> CSelfEndingDlg::messageEntries[] = {
    ON_WM_TIMER(&CSelfEndingDlg::OnEndTimer),
};
IMPLEMENT_MESSAGE_MAP(CSelfEndingDlg, CDialog)

TEST(FrameworkModal, RunsUntilEndDialogThenDestroysTheWindowAndGivesTheCode) {
    CSelfEndingDlg dialog;
    EXPECT_EQ(dialog.DoModal(), 42);
    EXPECT_NE(dialog.handleWhileOpen, nullptr);
    EXPECT_EQ(dialog.GetSafeHwnd(), nullptr);
    EXPECT_FALSE(SetDlgItemText(dialog.handleWhileOpen, IDC_LABEL, L"gone"));
}

TEST(FrameworkModal, MissingTemplateEndsAtOnceWithMinusOne) {
    CDialog dialog(12345);
    EXPECT_EQ(dialog.DoModal(), -1);
}

class FrameworkTest : public testing::Test {
  protected:
    CProbeDlg dialog;
    CDialogDriver driver{dialog};
};

TEST_F(FrameworkTest, TextWithALimitCountsUtf16UnitsAndTheTerminatingZero) {
    struct Case {
        std::wstring text;
        int limit;
        std::wstring arrives;
    };
    const std::wstring smiley = {wchar_t(0xD83D), wchar_t(0xDE00)};  // one character, two units
    const Case cases[] = {
        {L"0123456789abc", 10, L"012345678"},
        {L"0123456789abc", 20, L"0123456789abc"},
        {L"0123456789abc", 2, L"0"},
        {L"0123456789abc", 1, L""},
        {smiley + L"x", 2, smiley.substr(0, 1)},
        {smiley + L"x", 4, smiley + L"x"},
    };
    for (const Case& c : cases) {
        driver.SetText(IDC_FIELD, c.text);
        wchar_t buffer[32];
        std::fill(std::begin(buffer), std::end(buffer), L'#');
        const int count = dialog.GetDlgItemText(IDC_FIELD, buffer, c.limit);
        EXPECT_EQ(std::wstring(buffer), c.arrives) << "limit " << c.limit;
        EXPECT_EQ(count, static_cast<int>(c.arrives.size()));
        EXPECT_EQ(buffer[c.arrives.size() + 1], L'#') << "written past the terminating zero";
    }
    wchar_t untouched[4] = {L'#', L'#', 0, 0};
    EXPECT_EQ(dialog.GetDlgItemText(IDC_FIELD, untouched, 0), 0);
    EXPECT_EQ(untouched[0], L'#');

    std::wstring whole;
    driver.SetText(IDC_FIELD, std::wstring(300, L'7'));
    dialog.GetDlgItemText(IDC_FIELD, whole);
    EXPECT_EQ(whole, std::wstring(300, L'7'));
}

TEST_F(FrameworkTest, TimerIdStartedAgainReplacesItsPeriodWithinThePlatformsBounds) {
    const struct {
        UINT asked;
        UINT taken;
    } periods[] = {{0, 10},
                   {5, 10},
                   {10, 10},
                   {11, 11},
                   {0x7FFFFFFF, 0x7FFFFFFF},
                   {0x80000000u, 0x7FFFFFFF},
                   {0xFFFFFFFFu, 0x7FFFFFFF}};
    for (const auto& period : periods) {
        dialog.SetTimer(7, period.asked, nullptr);
        EXPECT_EQ(driver.TimerPeriod(7), period.taken) << period.asked;
    }
    dialog.SetTimer(7, 20, nullptr);
    ASSERT_TRUE(driver.RunUntil([&] { return dialog.ticks.size() >= 3; }));
    for (UINT_PTR id : dialog.ticks) {
        EXPECT_EQ(id, 7u);
    }
    EXPECT_TRUE(dialog.KillTimer(7));
    EXPECT_FALSE(driver.TimerRunning(7));
    // A timer of the same period started after the kill: had 7 gone on, it would tick first.
    dialog.ticks.clear();
    dialog.SetTimer(8, 20, nullptr);
    ASSERT_TRUE(driver.RunUntil([&] { return dialog.ticks.size() >= 2; }));
    EXPECT_EQ(std::count(dialog.ticks.begin(), dialog.ticks.end(), 7u), 0);
    EXPECT_FALSE(dialog.KillTimer(7));
}

TEST_F(FrameworkTest, MessageBoxKeepsHandlingTimerTicksAndClicksUntilClosed) {
    bool sawBox = false;
    driver.OnMessageBox([&](CMessageBoxView& box) {
        sawBox = true;
        EXPECT_EQ(box.Caption(), L"Probe");
        EXPECT_EQ(box.Text(), L"Something failed");
        EXPECT_EQ(box.Buttons(), std::vector<std::wstring>{L"OK"});
        EXPECT_FALSE(box.HasIcon());
        EXPECT_FALSE(box.IsModal());
        EXPECT_FALSE(dialog.boxReturned);
        EXPECT_TRUE(driver.IsEnabled(IDC_COUNT));

        dialog.SetTimer(3, 10, nullptr);
        EXPECT_TRUE(driver.RunUntil([&] { return !dialog.ticks.empty(); }));
        driver.Click(IDC_COUNT);
        EXPECT_EQ(dialog.counted, 1);
        EXPECT_EQ(driver.OpenMessageBoxCount(), 1);
        box.ClickOk();
    });
    driver.Click(IDC_SHOW_BOX);
    EXPECT_TRUE(sawBox);
    EXPECT_TRUE(dialog.boxReturned);
    EXPECT_EQ(driver.OpenMessageBoxCount(), 0);
}

TEST_F(FrameworkTest, DialogKeysEndThroughOkAndCancelOrPressTheFocusedButton) {
    driver.Focus(IDC_COUNT);
    driver.PressKey(DriverKey::Enter);
    EXPECT_EQ(dialog.counted, 1);
    EXPECT_TRUE(driver.IsOpen());

    const int exchangesBefore = dialog.exchanges;
    driver.Focus(IDC_FIELD);
    driver.PressKey(DriverKey::Enter);
    EXPECT_FALSE(driver.IsOpen());
    EXPECT_EQ(driver.EndCode(), IDOK);
    EXPECT_EQ(dialog.exchanges, exchangesBefore + 1);
}

TEST_F(FrameworkTest, EscapeCancelsWithoutDataExchange) {
    const int exchangesBefore = dialog.exchanges;
    driver.Focus(IDC_FIELD);
    driver.PressKey(DriverKey::Escape);
    EXPECT_FALSE(driver.IsOpen());
    EXPECT_EQ(driver.EndCode(), IDCANCEL);
    EXPECT_EQ(dialog.exchanges, exchangesBefore);
}

TEST_F(FrameworkTest, OnlyALabelTooNarrowForItsTextIsCondensedAndThenShowsItWhole) {
    driver.SetText(IDC_LABEL, L"Fits as it is");
    const auto control = [&](int id) {
        driver.Redraw(id);
        for (const ControlInfo& info : driver.Controls()) {
            if (info.id == id) {
                return info;
            }
        }
        return ControlInfo{};
    };
    for (const int id : {IDC_LABEL, IDC_NARROW}) {
        const ControlInfo label = control(id);
        EXPECT_TRUE(label.textFits) << id;
        EXPECT_LT(driver.InkRight(id), label.width - 1) << id << ": the text runs into the edge";
    }
    EXPECT_FALSE(driver.LastDrawn(IDC_LABEL).condensed);
    EXPECT_TRUE(driver.LastDrawn(IDC_NARROW).condensed);

    driver.SetText(IDC_NARROW, L"Fits");  // a text that fits gets the font back as it is
    EXPECT_TRUE(control(IDC_NARROW).textFits);
    EXPECT_FALSE(driver.LastDrawn(IDC_NARROW).condensed);
}

// A colour or font applied while a control paints asks for another paint, of it and of the group
// boxes behind it: at start-up every control has both before its first paint.
TEST(FrameworkStart, ControlsTakeTheirColoursAndFittedFontsBeforeTheirFirstPaint) {
    const int changedBefore = CDialogDriver::LooksChangedWhilePainting();
    CProbeDlg dialog;
    CDialogDriver driver(dialog);
    for (const int id : {IDC_FIELD, IDC_SHOW_BOX, IDC_COUNT, IDC_LABEL, IDC_NARROW}) {
        driver.Redraw(id);
    }
    EXPECT_TRUE(driver.LastDrawn(IDC_NARROW).condensed);
    EXPECT_EQ(CDialogDriver::LooksChangedWhilePainting(), changedBefore);
}

// A line edit lays its empty text out in the application's font as it is made, before it takes
// the dialog's: making the dialog loads that font once, and nothing else of another size than the
// dialog's own. The application's font is left as it is (the desktop's to change).
TEST(FrameworkStart, ADialogLoadsOnlyFontsOfItsOwnSizeAndTheApplicationsOnce) {
    constexpr int kApplicationPixels = 17;  // a size no font of these tests has
    const int dialogPixels = MulDiv(kSmallProbePoints, CDialogDriver::Screen().dotsPerInch, 72);
    const auto makeDialog = [] {
        CDialog dialog(IDD_SMALL_PROBE);
        CDialogDriver driver(dialog);
        for (const int id : {IDC_FIELD, IDC_SHOW_BOX, IDC_COUNT, IDC_LABEL, IDC_NARROW}) {
            driver.Redraw(id);
        }
    };
    std::vector<LoadedFont> first, second;
    WithApplicationFontPixelSize(kApplicationPixels, [&] {
        first = FontsLoadedWhile(makeDialog);
        second = FontsLoadedWhile(makeDialog);
    });
    ASSERT_FALSE(first.empty());  // the dialog's own font, and its text condensed to fit
    for (const LoadedFont& font : first) {
        EXPECT_TRUE(font.pixelSize == dialogPixels || font.pixelSize == kApplicationPixels)
            << std::string(font.family.begin(), font.family.end()) << " " << font.pixelSize;
    }
    for (const LoadedFont& font : second) {
        EXPECT_EQ(font.pixelSize, dialogPixels)
            << std::string(font.family.begin(), font.family.end()) << ": loaded again";
    }
}

// A desktop's theme gives message boxes (and menus, tool tips) fonts of their own; making a
// dialog leaves them as the desktop gave them.
TEST(FrameworkStart, MakingADialogKeepsTheFontTheDesktopGivesMessageBoxes) {
    constexpr int kMessageBoxPixels = 19;  // a size no font of these tests has
    WithMessageBoxFontPixelSize(kMessageBoxPixels, [&] {
        {
            CDialog dialog(IDD_SMALL_PROBE);
            CDialogDriver driver(dialog);
        }
        EXPECT_EQ(MessageBoxFontPixelSize(), kMessageBoxPixels);
    });
}

// An editable combo box completes a typed start of one of its items in place, whatever its case,
// from its first key on; a text that starts no item stays as typed.
TEST(FrameworkCombo, TypingTheStartOfAnItemCompletesIt) {
    const struct {
        const wchar_t* typed;
        const wchar_t* shown;
    } cases[] = {{L"G", L"Gamma"}, {L"al", L"alpha"}, {L"Alp", L"Alpha"}, {L"x", L"x"}};
    for (const auto& c : cases) {
        CDialog dialog(IDD_COMBO_PROBE);
        CDialogDriver driver(dialog);
        driver.Type(IDC_CHOICE, c.typed);
        EXPECT_EQ(driver.Text(IDC_CHOICE), c.shown) << std::wstring(c.typed);
        EXPECT_EQ(driver.ComboItems(IDC_CHOICE), (std::vector<std::wstring>{L"Alpha", L"Gamma"}));
    }
}

// Each stretch tried is a font loaded for one text at start-up: a label too narrow gets the
// widest stretch that fits in two tries, the one foreseen from its width in the face as it is and
// the next, where halving the range takes six or seven.
TEST_F(FrameworkTest, ALabelTooNarrowGetsTheWidestStretchThatFitsInAFewTries) {
    for (const wchar_t* text : {L"Condensed to fit in", L"Condensed fit", L"Condensed to fit"}) {
        driver.SetText(IDC_NARROW, text);
        const int measuredBefore = CDialogDriver::CondensedFontsMeasured();
        driver.Redraw(IDC_NARROW);
        const int measured = CDialogDriver::CondensedFontsMeasured() - measuredBefore;
        ASSERT_TRUE(driver.LastDrawn(IDC_NARROW).condensed) << text;
        const int stretch = driver.FontStretch(IDC_NARROW);
        EXPECT_TRUE(driver.TextFitsAtStretch(IDC_NARROW, stretch)) << text;
        EXPECT_FALSE(driver.TextFitsAtStretch(IDC_NARROW, stretch + 1))
            << text << " at " << stretch;
        EXPECT_GE(measured, 1) << text;
        EXPECT_LE(measured, 2) << text;
    }
}

TEST_F(FrameworkTest, TextFromAnotherThreadArrivesInOrderWithoutWaitingForTheDialog) {
    const HWND handle = driver.Handle();
    std::thread sender([handle] {
        for (int i = 0; i < 500; ++i) {
            SetDlgItemText(handle, IDC_LABEL, std::to_wstring(i).c_str());
        }
    });
    sender.join();  // finishes while the dialog's thread handles nothing
    EXPECT_EQ(driver.Text(IDC_LABEL), L"");
    EXPECT_TRUE(driver.RunUntil([&] { return driver.Text(IDC_LABEL) == L"499"; }));
}

TEST(FrameworkHandles, AreNeverReusedAndDoNothingOnceTheirWindowIsGone) {
    HWND gone = nullptr;
    {
        CProbeDlg dialog;
        CDialogDriver driver(dialog);
        gone = driver.Handle();
        ASSERT_NE(gone, nullptr);
    }
    std::thread late([gone] { SetDlgItemText(gone, IDC_LABEL, L"late"); });
    late.join();
    EXPECT_FALSE(SetDlgItemText(gone, IDC_LABEL, L"late"));
    EXPECT_FALSE(KillTimer(gone, 1));
    wchar_t buffer[8] = {L'#'};
    EXPECT_EQ(GetDlgItemText(gone, IDC_FIELD, buffer, 8), 0u);

    CProbeDlg next;
    CDialogDriver driver(next);
    EXPECT_NE(driver.Handle(), gone);
    ASSERT_TRUE(driver.RunPostedCalls());  // the late call arrives and finds nothing
    EXPECT_EQ(driver.Text(IDC_LABEL), L"");
}

}  // namespace

namespace {

// An icon file's bitmap: its size, bits a pixel, and the palette length its header states (0
// for the whole range its bits index, or none at 24 and 32 bits).
struct IconBitmap {
    int width, height, bits, colorsUsed;
};

// An icon file of these bitmaps, with pixels and masks of a pattern that reaches every palette
// entry, pads every row and masks coloured pixels too.
std::vector<unsigned char> IconFile(const std::vector<IconBitmap>& bitmaps) {
    std::vector<unsigned char> file;
    const auto put = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            file.push_back(static_cast<unsigned char>(value >> (8 * i)));
        }
    };
    put(0, 2);
    put(1, 2);
    put(static_cast<std::uint32_t>(bitmaps.size()), 2);
    std::vector<std::vector<unsigned char>> images;
    for (const IconBitmap& bitmap : bitmaps) {
        std::vector<unsigned char> image;
        const auto add = [&](std::uint32_t value, int bytes) {
            for (int i = 0; i < bytes; ++i) {
                image.push_back(static_cast<unsigned char>(value >> (8 * i)));
            }
        };
        const int colors =
            bitmap.bits > 8 ? 0 : (bitmap.colorsUsed != 0 ? bitmap.colorsUsed : 1 << bitmap.bits);
        const int colorRow = (bitmap.width * bitmap.bits + 31) / 32 * 4;
        const int maskRow = (bitmap.width + 31) / 32 * 4;
        for (const std::uint32_t field :
             {40u, std::uint32_t(bitmap.width), std::uint32_t(2 * bitmap.height)}) {
            add(field, 4);
        }
        add(1, 2);
        add(bitmap.bits, 2);
        add(0, 4);
        add((colorRow + maskRow) * bitmap.height, 4);
        add(0, 4);
        add(0, 4);
        add(bitmap.colorsUsed, 4);
        add(0, 4);
        for (int i = 0; i < colors; ++i) {
            add(0x00102030u * (i + 1) ^ 0x00ff00ffu * (i % 3), 4);  // blue, green, red, unused
        }
        for (int row = 0; row < bitmap.height; ++row) {
            std::vector<unsigned char> line(colorRow);
            for (int x = 0; x < bitmap.width; ++x) {
                const int y = bitmap.height - 1 - row;
                const std::uint32_t value =
                    colors > 0 ? (x * 7 + y * 3) % colors : (x * 40 + y * 90) * 0x010307u;
                if (bitmap.bits >= 8) {
                    for (int byte = 0; byte < bitmap.bits / 8; ++byte) {
                        line[x * bitmap.bits / 8 + byte] =
                            static_cast<unsigned char>(byte == 3 ? 0xff : value >> (8 * byte));
                    }
                } else {
                    const int perByte = 8 / bitmap.bits;
                    line[x / perByte] |= value << (8 - bitmap.bits * (x % perByte + 1));
                }
            }
            image.insert(image.end(), line.begin(), line.end());
        }
        for (int row = 0; row < bitmap.height; ++row) {
            std::vector<unsigned char> line(maskRow);
            for (int x = 0; x < bitmap.width; ++x) {
                if ((x + row) % 3 == 0) {
                    line[x / 8] |= 0x80 >> (x % 8);
                }
            }
            image.insert(image.end(), line.begin(), line.end());
        }
        images.push_back(std::move(image));
    }
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(bitmaps.size());
    for (std::size_t i = 0; i < bitmaps.size(); ++i) {
        const IconBitmap& bitmap = bitmaps[i];
        put(bitmap.width == 256 ? 0 : bitmap.width, 1);
        put(bitmap.height == 256 ? 0 : bitmap.height, 1);
        put(bitmap.bits < 8 ? 1 << bitmap.bits : 0, 1);
        put(0, 1);
        put(1, 2);
        put(bitmap.bits, 2);
        put(static_cast<std::uint32_t>(images[i].size()), 4);
        put(offset, 4);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const std::vector<unsigned char>& image : images) {
        file.insert(file.end(), image.begin(), image.end());
    }
    return file;
}

// The framework decodes an icon's plain bitmaps itself, so that loading a program's icon loads
// no image plugin; what it decodes must be what the window system's ICO reader makes of them. Of
// several images of one size an icon keeps the last, and only those kept are decoded for it.
TEST(FrameworkIcons, BitmapsDecodeAsTheIcoReaderDecodesThem) {
    const struct {
        const char* name;
        std::vector<IconBitmap> bitmaps;
        bool decodedByFramework;
        int imagesLoaded;
    } cases[] = {
        {"1 bit", {{16, 16, 1, 0}}, true, 1},
        {"4 bits, odd width", {{13, 7, 4, 0}}, true, 1},
        {"8 bits", {{33, 5, 8, 0}}, true, 1},
        {"8 bits, short palette", {{9, 9, 8, 20}}, true, 1},
        {"24 bits, padded rows", {{31, 3, 24, 0}}, true, 1},
        {"sizes and depths together", {{48, 48, 4, 0}, {32, 32, 8, 0}, {16, 16, 24, 0}}, true, 3},
        {"three depths of a size, two of another",
         {{48, 48, 4, 0}, {48, 48, 8, 0}, {48, 48, 24, 0}, {16, 16, 4, 0}, {16, 16, 24, 0}},
         true,
         2},
        {"a size again after another", {{16, 16, 24, 0}, {32, 32, 4, 0}, {16, 16, 8, 0}}, true, 2},
        {"32 bits, left to the reader", {{16, 16, 32, 0}}, false, 1},
        {"a bitmap among them left to the reader", {{16, 16, 4, 0}, {16, 16, 32, 0}}, false, 1},
        {"24 bits beside an image left to the reader",
         {{48, 48, 24, 0}, {16, 16, 32, 0}},
         false,
         2},
    };
    // The fixture's masks: every third pixel transparent, of every bitmap; an image of 32 bits
    // is as transparent as its alpha channel, which is opaque.
    const auto transparentByMask = [](const LoadedIconImage& image) {
        int count = 0;
        for (int row = 0; row < image.height; ++row) {
            for (int x = 0; x < image.width; ++x) {
                count += (x + row) % 3 == 0 ? 1 : 0;
            }
        }
        return image.bits == 32 ? 0 : count;
    };
    for (const auto& icon : cases) {
        const std::vector<unsigned char> file = IconFile(icon.bitmaps);
        const IconDecoding decoding = DecodeIconBesideReader(file.data(), file.size());
        EXPECT_EQ(decoding.images, static_cast<int>(icon.bitmaps.size())) << icon.name;
        EXPECT_EQ(decoding.imagesLoaded, icon.imagesLoaded) << icon.name;
        EXPECT_EQ(decoding.decodedByFramework, icon.decodedByFramework) << icon.name;
        EXPECT_TRUE(decoding.sameAsReader) << icon.name;
        ASSERT_EQ(decoding.loaded.size(), static_cast<std::size_t>(icon.imagesLoaded)) << icon.name;
        for (const LoadedIconImage& image : decoding.loaded) {
            EXPECT_EQ(image.transparent, transparentByMask(image))
                << icon.name << ": " << image.width << " px, " << image.bits << " bits";
        }
    }
}

TEST(FrameworkIcons, AFileThatIsNoIconGivesNoImages) {
    std::vector<unsigned char> file = IconFile({{16, 16, 4, 0}});
    file.resize(file.size() / 2);  // the mask and half the pixels cut off
    const IconDecoding cut = DecodeIconBesideReader(file.data(), file.size());
    EXPECT_FALSE(cut.decodedByFramework);
    EXPECT_TRUE(cut.sameAsReader);
    const unsigned char notAnIcon[] = "GIF89a";
    const IconDecoding other = DecodeIconBesideReader(notAnIcon, sizeof notAnIcon);
    EXPECT_FALSE(other.decodedByFramework);
    EXPECT_EQ(other.images, 0);
}

}  // namespace
