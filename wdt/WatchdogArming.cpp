// "Set SafeValue and Enable WDT": the safe value, the watchdog, the interrupt and the
// refresh timer.

#include "ui/FieldAccess.h"
#include "ui/WatchdogDlg.h"
#include "vlxsdk/vlxsdk.h"
#include "wdt/Watchdog.h"

void CWatchdogDlg::OnEnableWdt() {
    const int32_t hPort = uart_Open("");
    const int slot = ReadDecimalField(*this, IDC_SLOT, kDecimalFieldLimit);
    const int channels = ReadDecimalField(*this, IDC_CHANNELS, kDecimalFieldLimit);
    const uint32_t safeValue = ReadHexField(*this, IDC_SAFE_VALUE);
    uint32_t readBack = 0;
    vlx_WriteModuleSafeValueDO(hPort, slot, channels, safeValue);
    const int timeout = ReadDecimalField(*this, IDC_WDT_TIMEOUT, kDecimalFieldLimit);
    vlx_SetModuleWDTConfig(hPort, slot, 1, timeout, 0);
    WriteFieldText(*this, IDC_WDT_STATE, _T("Enable"));
    // A failed read has read nothing: the field is emptied rather than show a value the
    // module never reported.
    if (vlx_ReadModuleSafeValueDO(hPort, slot, channels, &readBack) != 0) {
        WriteHexField(*this, IDC_SAFE_READBACK, readBack);
    } else {
        WriteFieldText(*this, IDC_SAFE_READBACK, _T(""));
    }
    WriteFieldText(*this, IDC_WDT_STATUS, _T(""));
    vlx_InitModuleWDTInterrupt(slot, WdtTimeoutCallback);
    vlx_SetModuleWDTInterruptStatus(slot, 1);
    GetDlgItem(IDC_STOP_REFRESH)->EnableWindow(TRUE);
    uart_Close(hPort);
    // Half the timeout, taken as milliseconds and handed over bit for bit: -1 becomes a very
    // long period.
    SetTimer(REFRESH_TIMER_ID, static_cast<UINT>(timeout / 2), nullptr);
}
