// The dialog on a real X server, driven through it as a user drives it: the pointer clicks and
// the keys go where the server sends them, with and without a window manager.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "framework/testing/DialogDriver.h"
#include "support/RunProgram.h"
#include "support/ScratchFolder.h"
#include "support/VirtualDisplay.h"
#include "ui/WatchdogDlg.h"
#include "vlxsim/vlxsim.h"

namespace fs = std::filesystem;

namespace {

enum class WindowManager { None, Openbox };

class DesktopTest : public testing::TestWithParam<WindowManager> {
  protected:
    void SetUp() override {
        if (GetParam() == WindowManager::Openbox) {
            ASSERT_TRUE(g_display->StartWindowManager(scratch));
        }
        vlxsim_UsePrivateBackplane(nullptr);
    }
    void TearDown() override { g_display->StopWindowManager(); }

    // Input through the X server's test extension, as from the real pointer and keyboard.
    bool Xdotool(const std::string& arguments) const {
        return RunProgram("xdotool " + arguments, scratch).status == 0;
    }
    bool ClickOn(const CDialogDriver& driver, int id) const {
        for (const ControlInfo& control : driver.Controls()) {
            if (control.id == id) {
                return Xdotool("mousemove --sync --window " +
                               std::to_string(driver.NativeWindowId()) + " " +
                               std::to_string(control.x + control.width / 2) + " " +
                               std::to_string(control.y + control.height / 2) + " click 1");
            }
        }
        return false;
    }

    ScratchFolder folder{"quillmere-desktop"};
    const fs::path scratch = folder.path();
};

TEST_P(DesktopTest, MessageBoxTakesTheKeyboardWhenItOpensSoEnterClosesIt) {
    CWatchdogDlg dialog;
    CDialogDriver driver(dialog);
    driver.SetText(IDC_SLOT, L"9");  // no module there: "Read DO" shows its error box
    bool hadKeyboard = false;
    bool closedByEnter = false;
    driver.OnMessageBox([&](CMessageBoxView& box) {
        hadKeyboard = driver.RunUntil([&] { return box.HasKeyboardFocus(); });
        if (hadKeyboard && Xdotool("key Return")) {
            closedByEnter = driver.RunUntil([&] { return !box.IsShown(); });
        }
    });
    ASSERT_TRUE(ClickOn(driver, IDC_READ_DO));
    ASSERT_TRUE(driver.RunUntil(
        [&] { return !driver.MessageBoxTexts().empty() && driver.OpenMessageBoxCount() == 0; }));
    EXPECT_TRUE(hadKeyboard);
    EXPECT_TRUE(closedByEnter);
    EXPECT_EQ(driver.MessageBoxTexts(), std::vector<std::wstring>{L"READ DO error"})
        << "Enter went to the dialog and pressed the button again";
    EXPECT_TRUE(driver.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(X11, DesktopTest,
                         testing::Values(WindowManager::None, WindowManager::Openbox),
                         [](const testing::TestParamInfo<WindowManager>& param) {
                             return param.param == WindowManager::None ? "WithoutWindowManager"
                                                                       : "WithOpenbox";
                         });

}  // namespace
