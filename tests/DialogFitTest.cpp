// Every control shows its whole text on the screen that this run is given: CTest runs it at 96
// and 144 dpi, at scale factor 2, and without the condensed stand-in face. QUILLMERE_FIT_SCREEN
// says what the run expects: "DPI RATIO FACE", FACE "condensed" or "other".

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "framework/testing/DialogDriver.h"
#include "ui/WatchdogDlg.h"

namespace {

struct ExpectedScreen {
    int dotsPerInch = 0;
    double devicePixelRatio = 0;
    std::string face;
};

ExpectedScreen Expected() {
    ExpectedScreen expected;
    const char* text = std::getenv("QUILLMERE_FIT_SCREEN");
    std::istringstream(text != nullptr ? text : "") >> expected.dotsPerInch >>
        expected.devicePixelRatio >> expected.face;
    return expected;
}

TEST(DialogFit, RunsOnTheScreenAndWithTheFacesItWasGiven) {
    const ExpectedScreen expected = Expected();
    ASSERT_GT(expected.dotsPerInch, 0) << "QUILLMERE_FIT_SCREEN is not set";
    const ScreenSettings screen = CDialogDriver::Screen();
    EXPECT_EQ(screen.dotsPerInch, expected.dotsPerInch);
    EXPECT_DOUBLE_EQ(screen.devicePixelRatio, expected.devicePixelRatio);

    CWatchdogDlg dialog;
    CDialogDriver driver(dialog);
    const std::wstring face = CDialogDriver::StandInFace();
    const std::wstring notice = CDialogDriver::StandInFaceNotice();
    if (expected.face == "condensed") {
        EXPECT_EQ(face, L"DejaVu Sans Condensed");
        EXPECT_EQ(notice, L"");
    } else {
        EXPECT_NE(face, L"DejaVu Sans Condensed");
        EXPECT_NE(notice.find(L"DejaVu Sans Condensed is not installed"), std::wstring::npos)
            << notice;
        EXPECT_NE(notice.find(L"dialogs use " + face + L","), std::wstring::npos) << notice;
        EXPECT_EQ(notice.find(L'\n'), std::wstring::npos) << "one line";
    }
}

// The texts the tool puts into its controls, beside those of the template and the defaults.
const struct {
    int id;
    const wchar_t* text;
} kShownTexts[] = {
    {IDC_WDT_STATE, L"Enable"},
    {IDC_WDT_STATE, L"Disable"},
    {IDC_WDT_STATUS, L"Refresh!!"},
    {IDC_WDT_STATUS, L"WDT timeout!!"},
    {IDC_DO_READBACK, L"ffffffff"},
    {IDC_SAFE_READBACK, L"ffffffff"},
    {IDC_SLOT, L"7"},
};

TEST(DialogFit, EveryControlShowsItsWholeText) {
    CWatchdogDlg dialog;
    CDialogDriver driver(dialog);
    const auto expectAllFit = [&](const char* when) {
        for (const ControlInfo& control : driver.Controls()) {
            EXPECT_TRUE(control.textFits)
                << when << ": \"" << std::string(control.text.begin(), control.text.end())
                << "\" (id " << control.id << ") is clipped";
        }
    };
    expectAllFit("at start");
    for (const auto& shown : kShownTexts) {
        dialog.SetDlgItemText(shown.id, shown.text);
        driver.Redraw(shown.id);
        expectAllFit("with the tool's texts");
    }
}

}  // namespace
