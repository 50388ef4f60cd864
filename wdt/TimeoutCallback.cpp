// The watchdog-timeout interrupt: runs on the I/O library's thread, so it reaches the dialog
// only through its window handle, whose change is applied on the dialog's thread.

#include <cstdio>

#include "dio/DoCommands.h"
#include "framework/WinApi.h"
#include "ui/WatchdogDlg.h"
#include "vlxsdk/vlxsdk.h"
#include "wdt/Watchdog.h"

std::int32_t WdtTimeoutCallback() {
    ::SetDlgItemText(g_hMainDlg, IDC_WDT_STATUS, _T("WDT timeout!!"));
    // The slot of the last "Write DO", not the slot armed; no connection is opened.
    const uint32_t status = vlx_GetModuleWDTStatus(0, g_nWdtSlot.load(std::memory_order_relaxed));
    std::printf("WDT timeout 0x%x\r\n", status);
    std::fflush(stdout);  // a reader on a pipe sees each line when it happens
    return 0;
}
