/*
 * Prepares the main dialog and routes its clicks, timer ticks and colour requests to the handlers.
 * The constructor loads the icon before any window exists; OnInitDialog then gives it to the
 * window and publishes the handle in g_hMainDlg.
 */
#include "ui/WatchdogDlg.h"

#include "framework/WinApp.h"

HWND g_hMainDlg = nullptr;

// clang-format off
const AfxMessageEntry<CWatchdogDlg> CWatchdogDlg::messageEntries[] = {
    ON_BN_CLICKED(IDC_WRITE_DO,        &CWatchdogDlg::OnWriteDo),
    ON_BN_CLICKED(IDC_CLEAR_DO,        &CWatchdogDlg::OnClearDo),
    ON_BN_CLICKED(IDC_READ_DO,         &CWatchdogDlg::OnReadDo),
    ON_BN_CLICKED(IDC_ENABLE_WDT,      &CWatchdogDlg::OnEnableWdt),
    ON_BN_CLICKED(IDC_READ_SAFE_VALUE, &CWatchdogDlg::OnReadSafeValue),
    ON_BN_CLICKED(IDC_DISABLE_WDT,     &CWatchdogDlg::OnDisableWdt),
    ON_WM_TIMER(                       &CWatchdogDlg::OnRefreshTimer),
    ON_BN_CLICKED(IDC_STOP_REFRESH,    &CWatchdogDlg::OnStopRefresh),
    ON_WM_CTLCOLOR(                    &CWatchdogDlg::OnStatusColor),
};
// clang-format on
IMPLEMENT_MESSAGE_MAP(CWatchdogDlg, CDialog)

CWatchdogDlg::CWatchdogDlg(CWnd* pParent) : CDialog(IDD_WATCHDOG_DIALOG, pParent) {
    // Needs the application object to exist before the dialog is constructed.
    m_hIcon = AfxGetApp()->LoadIcon(IDI_APP_ICON);
}

CWatchdogDlg::~CWatchdogDlg() = default;

void CWatchdogDlg::DoDataExchange(CDataExchange*) {
    // Every direction writes the defaults: nothing typed is kept.
    SetDlgItemText(IDC_WDT_TIMEOUT, _T("10"));
    SetDlgItemText(IDC_CHANNELS, _T("32"));
    // Eight hex digits of four bits each set all 32 channels of the default above.
    SetDlgItemText(IDC_DO_VALUE, _T("ffffffff"));
    SetDlgItemText(IDC_SAFE_VALUE, _T("0"));
}

BOOL CWatchdogDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // TRUE sets the large icon, FALSE the small one.
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    g_hMainDlg = GetSafeHwnd();
    // TRUE leaves the first focus to the dialog manager.
    return TRUE;
}
