// A long run of the refresh cycle at its fastest period (10 ms, with the ticks' sleeps
// skipped), the watchdog running out and being re-armed every few seconds and error boxes
// opened and closed; then what it left behind: fonts, connections, memory.
//   quillmere_soak [TICKS]     (100000 by default; the report goes to standard error)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "framework/Font.h"
#include "framework/WinApp.h"
#include "framework/testing/DialogDriver.h"
#include "framework/testing/TestApplication.h"
#include "ui/WatchdogDlg.h"
#include "vlxsim/vlxsim.h"

namespace {

CWinApp g_soakApp;

long ResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

std::uint64_t Refreshes() {
    std::uint64_t total = 0;
    for (int slot = 0; slot < 2; ++slot) {
        vlxsim_ModuleState state{};
        vlxsim_ReadModule(slot, &state);
        total += state.refreshes;
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t ticks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    CTestApplication application(argc, argv);
    vlxsim_UsePrivateBackplane(nullptr);
    vlxsim_JournalEnable(0);
    {
        const int32_t port =
            uart_Open("");  // slot 1 stays armed: the ticks refresh it while slot 0 runs out
        vlx_SetModuleWDTConfig(port, 1, 1, 100000, 0);
        uart_Close(port);
    }
    CDialogDriver::SkipSleeps(true);
    CWatchdogDlg dialog;
    CDialogDriver driver(dialog);
    driver.Type(IDC_WDT_TIMEOUT, L"1");  // a period of 0, which the window system makes 10 ms

    const auto start = std::chrono::steady_clock::now();
    long residentAfterWarmUp = 0;
    std::uint64_t boxes = 0;
    for (int second = 0; Refreshes() < ticks; ++second) {
        switch (second % 4) {
            case 0:  // armed and refreshed
                driver.SetText(IDC_SLOT, L"0");
                driver.Click(IDC_ENABLE_WDT);
                break;
            case 1:  // the ticks go to slot 1: slot 0 runs out a second later
                driver.SetText(IDC_SLOT, L"1");
                break;
            case 3:  // an error box, closed by the driver as soon as it is shown
                driver.SetText(IDC_SLOT, L"9");
                driver.Click(IDC_READ_DO);
                driver.SetText(IDC_SLOT, L"1");
                ++boxes;
                break;
        }
        driver.RunFor(1000);
        if (second == 10) {
            residentAfterWarmUp = ResidentKilobytes();
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    vlxsim_ModuleState slot0{};
    vlxsim_ReadModule(0, &slot0);
    std::fprintf(
        stderr,
        "soak: ticks %llu in %.0f s (%.1f a second); watchdog expiries %llu; error boxes %llu\n"
        "soak: fonts made %d; connections open %d\n"
        "soak: resident memory %ld kB after warm-up, %ld kB at the end\n",
        static_cast<unsigned long long>(Refreshes()), seconds, Refreshes() / seconds,
        static_cast<unsigned long long>(slot0.interrupts), static_cast<unsigned long long>(boxes),
        CFont::CreatedCount(), vlxsim_OpenConnections(), residentAfterWarmUp, ResidentKilobytes());
    return CFont::CreatedCount() == 1 && vlxsim_OpenConnections() == 0 ? 0 : 1;
}
