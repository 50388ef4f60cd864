// "Disable WDT" and "Read Safe Value : ".

#include "framework/WinApi.h"
#include "ui/FieldAccess.h"
#include "ui/WatchdogDlg.h"
#include "vlxsdk/vlxsdk.h"
#include "wdt/Watchdog.h"

// Disarms a module's watchdog and, separately, reads back its stored safe value. Each handler
// takes the slot from the dialog as it stands now and opens and closes its own port connection.
// Disarming switches off the watchdog, then its interrupt, then the refresh timer, and does not
// rewrite the safe value.
void CWatchdogDlg::OnDisableWdt() {
    const int timeout = ReadDecimalField(*this, IDC_WDT_TIMEOUT, kDecimalFieldLimit);
    const int slot = ReadDecimalField(*this, IDC_SLOT, kDecimalFieldLimit);
    const int32_t hPort = uart_Open("");
    vlx_SetModuleWDTConfig(hPort, slot, 0, timeout, 0);
    WriteFieldText(*this, IDC_WDT_STATE, _T("Disable"));
    // The interrupt goes off before it is unregistered, as arming registers it first.
    vlx_SetModuleWDTInterruptStatus(slot, 0);
    vlx_UnregisterSlotInterrupt(static_cast<uint8_t>(slot));
    uart_Close(hPort);
    // A later tick would refresh the module and write "Enable" over the state set above.
    KillTimer(REFRESH_TIMER_ID);
    ::SetDlgItemText(g_hMainDlg, IDC_WDT_STATUS, _T(""));
    GetDlgItem(IDC_STOP_REFRESH)->EnableWindow(FALSE);
}

void CWatchdogDlg::OnReadSafeValue() {
    const int32_t hPort = uart_Open("");
    uint32_t safeValue = 0;
    const int slot = ReadDecimalField(*this, IDC_SLOT, kDecimalFieldLimit);
    const int channels = ReadDecimalField(*this, IDC_CHANNELS, kDecimalFieldLimit);
    const int32_t result = vlx_ReadModuleSafeValueDO(hPort, slot, channels, &safeValue);
    // Closed before the result is tested, so the error return needs no cleanup of its own.
    uart_Close(hPort);
    // Zero means failure here; the readback field then keeps its earlier text, whereas arming
    // empties it.
    if (result == 0) {
        ShowErrorBox(_T("Read Safe ValuedO error"));
        return;
    }
    WriteHexField(*this, IDC_SAFE_READBACK, safeValue);
}
