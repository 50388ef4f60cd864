// A live change of the desktop's font, as a desktop's platform theme makes it, after the dialog is
// made: the application's font and message boxes' follow it, since the program never sets a font
// of the application's own. Run with the test desktop theme (QT_QPA_PLATFORMTHEME).

#include <gtest/gtest.h>

#include "framework/testing/DialogDriver.h"
#include "framework/testing/FontLoads.h"
#include "ui/WatchdogDlg.h"
#include "vlxsim/vlxsim.h"

namespace {

// The desktop's font before the change and after (sizes no other font of these tests has).
constexpr int kDesktopPixels = 15, kChangedPixels = 21;

TEST(DesktopFont, AChangeOfTheDesktopsFontAfterTheDialogIsMadeReachesMessageBoxes) {
    vlxsim_UsePrivateBackplane(nullptr);
    // The window system asks the theme for the application's font on a change of the theme (at
    // its start it may take the font database's, before the theme is there).
    ChangeDesktopFont(kDesktopPixels);
    ASSERT_EQ(ApplicationFontPixelSize(), kDesktopPixels) << "the test theme is not in use";
    CWatchdogDlg dialog;
    CDialogDriver driver(dialog);
    const auto drawnPixels = [&] {
        std::vector<int> pixels;
        for (const ControlInfo& control : driver.Controls()) {
            driver.Redraw(control.id);
            pixels.push_back(driver.LastDrawn(control.id).fontPixelHeight);
        }
        return pixels;
    };
    const std::vector<int> dialogPixels = drawnPixels();
    EXPECT_EQ(ApplicationFontPixelSize(), kDesktopPixels);

    ChangeDesktopFont(kChangedPixels);
    EXPECT_EQ(ApplicationFontPixelSize(), kChangedPixels);
    // A message box opened now shows the desktop's new font; the dialog keeps its own.
    int textPixels = 0, boxPixels = 0;
    driver.OnMessageBox([&](CMessageBoxView& box) {
        textPixels = box.TextFontPixelSize();
        boxPixels = box.FontPixelSize();
        box.ClickOk();
    });
    driver.SetText(IDC_SLOT, L"9");  // no module there: "Read DO" shows its error box
    driver.Click(IDC_READ_DO);
    ASSERT_EQ(driver.MessageBoxTexts(), std::vector<std::wstring>{L"READ DO error"});
    EXPECT_EQ(textPixels, kChangedPixels);
    EXPECT_EQ(boxPixels, kChangedPixels);
    EXPECT_EQ(drawnPixels(), dialogPixels);

    // And again, as often as the desktop changes it, with a second dialog made meanwhile.
    {
        CWatchdogDlg second;
        CDialogDriver secondDriver(second);
    }
    ChangeDesktopFont(kDesktopPixels);
    EXPECT_EQ(ApplicationFontPixelSize(), kDesktopPixels);
}

}  // namespace
