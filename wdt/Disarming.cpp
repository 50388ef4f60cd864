#include "ui/WatchdogDlg.h"

void CWatchdogDlg::OnDisableWdt() {}
void CWatchdogDlg::OnReadSafeValue() {}
