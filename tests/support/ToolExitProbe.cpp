// The tool's dialog, armed, with its watchdog running out just as the process ends.
//   tool_exit_probe MICROSECONDS   how long after the expiry the process starts to end

#include <chrono>
#include <cstdlib>

#include "framework/WinApp.h"
#include "framework/testing/DialogDriver.h"
#include "framework/testing/TestApplication.h"
#include "ui/WatchdogDlg.h"
#include "vlxsim/vlxsim.h"

namespace {
CWinApp g_probeApp;
}

int main(int argc, char** argv) {
    const long delay = argc > 1 ? std::atol(argv[1]) : 0;
    CTestApplication application(argc, argv);
    vlxsim_UsePrivateBackplane(nullptr);
    CWatchdogDlg dialog;
    CDialogDriver driver(dialog);
    driver.Click(IDC_ENABLE_WDT);
    driver.Click(IDC_STOP_REFRESH);
    vlxsim_ExpireNow(0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(delay);
    while (std::chrono::steady_clock::now() < until) {
    }
    return 0;  // the interrupt's callback may be under way as everything is torn down
}
