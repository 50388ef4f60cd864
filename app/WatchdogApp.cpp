#include "app/WatchdogApp.h"

#include "ui/WatchdogDlg.h"

IMPLEMENT_EMPTY_MESSAGE_MAP(CWatchdogApp, CWinApp)

CWatchdogApp g_app;

BOOL CWatchdogApp::InitInstance() {
    SetRegistryKey(_T("Local AppWizard-Generated Applications"));

    CWatchdogDlg dlg(nullptr);
    m_pMainWnd = &dlg;
    dlg.DoModal();  // the end code does not matter: either way the tool ends

    return FALSE;
}
