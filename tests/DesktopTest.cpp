// The dialog on a real X server, driven through it as a user drives it: the pointer clicks and
// the keys go where the server sends them, with and without a window manager.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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

// The tool as a user starts it, on the test's X server: the class its window carries
// (WM_CLASS) is the one the desktop entry names, so that a dock ties the window to its launcher.
TEST(DesktopEntryTest, TheWindowsClassIsTheOneTheDesktopEntryNames) {
    const ScratchFolder folder{"quillmere-wm-class"};
    if (RunProgram("command -v xprop", folder.path()).status != 0) {
        GTEST_SKIP() << "xprop (x11-utils) is not installed";
    }
    const std::string entry = ReadWholeFile(DESKTOP_ENTRY);
    const std::size_t named = entry.find("\nStartupWMClass=");
    ASSERT_NE(named, std::string::npos) << entry;
    const std::string wmClass = entry.substr(named + 16, entry.find('\n', named + 1) - named - 16);

    const std::string display = "DISPLAY=" + g_display->Name() + " ";
    const std::string pidFile = (folder.path() / "pid").string();
    ASSERT_EQ(RunProgram("env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + display +
                             "VLXSIM_BACKPLANE=" + Quoted(folder.path() / "backplane") + " sh -c " +
                             Quoted("'" QUILLMERE_PROGRAM "' & echo $! > " + pidFile),
                         folder.path())
                  .status,
              0);
    const std::string pid = Lines(ReadWholeFile(pidFile)).at(0);
    // Its window once mapped, found by the process that made it; every wait is bounded.
    std::string window;
    for (int i = 0; i < 100 && window.empty(); ++i) {
        const ProgramRun found = RunProgram(
            display + "timeout 5 xdotool search --onlyvisible --pid " + pid, folder.path());
        window = found.out.empty() ? "" : Lines(found.out).at(0);
        if (window.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    const ProgramRun property =
        RunProgram(display + "timeout 5 xprop -id " + window + " WM_CLASS", folder.path());
    RunProgram("kill " + pid + "; timeout 10 tail --pid=" + pid + " -f /dev/null", folder.path());
    ASSERT_FALSE(window.empty()) << "no window appeared";
    // WM_CLASS(STRING) = "instance", "class"
    EXPECT_EQ(property.out, "WM_CLASS(STRING) = \"quillmere\", \"" + wmClass + "\"\n");
}

// The X platform's own options pass as Qt takes them, with their values; what it leaves is
// refused before a window opens.
TEST(DesktopCommandLineTest, TheXPlatformsOwnOptionsPass) {
    const ScratchFolder folder{"quillmere-x-options"};
    std::ofstream(folder.path() / "icon.png") << "";
    const struct {
        const char* arguments;
        const char* refused;  // the first argument left, as written
    } cases[] = {
        {"-icon icon.png -visual 33 --bogus", "--bogus"},
        {"-display DISPLAY -name tool -title T -geometry 300x200 slot3", "slot3"},
        {"-style=windows -nograb -dograb --bogus", "--bogus"},
        {"-icon=icon.png", "-icon=icon.png"},
    };
    for (const auto& c : cases) {
        std::string arguments = c.arguments;
        if (const std::size_t at = arguments.find("DISPLAY"); at != std::string::npos) {
            arguments.replace(at, 7, g_display->Name());
        }
        const ProgramRun run = RunProgram(
            "cd " + Quoted(folder.path()) +
                " && env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=" + g_display->Name() +
                " XDG_RUNTIME_DIR=" + Quoted(folder.path()) +
                " VLXSIM_BACKPLANE=" + Quoted(folder.path() / "backplane") +
                " timeout 20 '" QUILLMERE_PROGRAM "' " + arguments,
            folder.path());
        EXPECT_EQ(run.status, 2) << c.arguments << "\n" << run.err;
        EXPECT_EQ(run.err,
                  std::string("quillmere: ") +
                      (c.refused[0] == '-' ? "no option \"" : "takes no argument, not \"") +
                      c.refused + "\" (quillmere --help lists the options).\n")
            << c.arguments;
        EXPECT_FALSE(fs::exists(folder.path() / "backplane")) << "nothing ran on the library";
    }
}

INSTANTIATE_TEST_SUITE_P(X11, DesktopTest,
                         testing::Values(WindowManager::None, WindowManager::Openbox),
                         [](const testing::TestParamInfo<WindowManager>& param) {
                             return param.param == WindowManager::None ? "WithoutWindowManager"
                                                                       : "WithOpenbox";
                         });

}  // namespace
