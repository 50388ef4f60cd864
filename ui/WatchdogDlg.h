#pragma once
// The tool's one dialog: the DO commands, the watchdog and its refresh cycle.

#include "framework/Dialog.h"
#include "ui/resource.h"

class CWatchdogDlg : public CDialog {
  public:
    explicit CWatchdogDlg(CWnd* pParent = nullptr);
    ~CWatchdogDlg() override;

  protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;

    // ui/: the status text's colour and font.
    HBRUSH OnStatusColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor);
    // dio/
    void OnWriteDo();
    void OnClearDo();
    void OnReadDo();
    // wdt/
    void OnEnableWdt();
    void OnReadSafeValue();
    void OnDisableWdt();
    void OnRefreshTimer(UINT_PTR nIDEvent);
    void OnStopRefresh();

    HICON m_hIcon;

    DECLARE_MESSAGE_MAP(CWatchdogDlg)
};

// The dialog's window handle, for the refresh cycle and the interrupt callback. Written once,
// when the dialog is initialised; never cleared.
extern HWND g_hMainDlg;
