// The status text IDC_WDT_STATUS draws in red, in 12-point Arial; every other control, and the
// dialog, keeps the defaults.

#include "framework/DC.h"
#include "framework/Font.h"
#include "ui/WatchdogDlg.h"

namespace {

// Made once and kept for the process's life, so it is never destroyed while a control
// still draws with it, and colour requests never pile fonts up.
CFont* StatusFont() {
    static CFont font;
    static const bool created = font.CreatePointFont(120, _T("Arial"));
    return created ? &font : nullptr;
}

}  // namespace

HBRUSH CWatchdogDlg::OnStatusColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor) {
    HBRUSH hbr = CDialog::OnCtlColor(pDC, pWnd, nCtlColor);
    if (pWnd->GetDlgCtrlID() == IDC_WDT_STATUS) {
        if (CFont* font = StatusFont()) {
            pDC->SelectObject(font);
        }
        pDC->SetTextColor(RGB(255, 0, 0));
    }
    return hbr;
}
