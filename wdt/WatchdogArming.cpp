#include "ui/WatchdogDlg.h"

void CWatchdogDlg::OnEnableWdt() {}
