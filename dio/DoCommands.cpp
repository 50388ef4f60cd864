// "Write DO", "Clear DO" and "Read DO".

#include "ui/WatchdogDlg.h"

void CWatchdogDlg::OnWriteDo() {}
void CWatchdogDlg::OnClearDo() {}
void CWatchdogDlg::OnReadDo() {}
