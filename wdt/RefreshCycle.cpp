#include "ui/WatchdogDlg.h"

void CWatchdogDlg::OnRefreshTimer(UINT_PTR nIDEvent) { CDialog::OnTimer(nIDEvent); }
void CWatchdogDlg::OnStopRefresh() {}
