// The refresh tick and "Stop Refresh".

#include "framework/WinApi.h"
#include "ui/FieldAccess.h"
#include "ui/WatchdogDlg.h"
#include "vlxsdk/vlxsdk.h"
#include "wdt/Watchdog.h"

std::int32_t g_bRefreshShown = 0;

void CWatchdogDlg::OnRefreshTimer(UINT_PTR nIDEvent) {
    const int32_t hPort = uart_Open("");
    const int slot = ReadDecimalField(*this, IDC_SLOT, kDecimalFieldLimit);  // the slot shown now
    vlx_RefreshModuleWDT(hPort, slot);
    WriteFieldText(*this, IDC_WDT_STATE, _T("Enable"));
    uart_Close(hPort);
    if (g_bRefreshShown == 0) {
        ::SetDlgItemText(g_hMainDlg, IDC_WDT_STATUS, _T("Refresh!!"));
        g_bRefreshShown = 1;
    } else {
        ::SetDlgItemText(g_hMainDlg, IDC_WDT_STATUS, _T(""));
        g_bRefreshShown = 0;
    }
    Sleep(100);
    CDialog::OnTimer(nIDEvent);
}

void CWatchdogDlg::OnStopRefresh() {
    // The module's watchdog stays armed and, no longer refreshed, runs out.
    KillTimer(REFRESH_TIMER_ID);
    ::SetDlgItemText(g_hMainDlg, IDC_WDT_STATUS, _T(""));
}
