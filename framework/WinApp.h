#pragma once
// The application object. There is one, of static storage; constructing it registers it
// with the framework, whose entry then calls its start-up hook.

#include "framework/MessageMap.h"
#include "framework/WinTypes.h"

class CWnd;

class CWinApp : public CCmdTarget {
  public:
    explicit CWinApp(LPCTSTR lpszAppName = nullptr);
    ~CWinApp() override;

    // The start-up hook. False ends the application: the framework skips its message loop
    // and runs the exit processing.
    virtual BOOL InitInstance();
    virtual int Run();
    virtual int ExitInstance();

    // Records the name of the settings key; nothing is read or stored under it.
    void SetRegistryKey(LPCTSTR lpszRegistryKey);

    HICON LoadIcon(UINT nIDResource) const;

    LPCTSTR m_pszAppName = nullptr;
    LPCTSTR m_pszRegistryKey = nullptr;
    CWnd* m_pMainWnd = nullptr;

    DECLARE_MESSAGE_MAP(CWinApp)
};

CWinApp* AfxGetApp();

// The framework's entry: makes the window system's application, runs the start-up hook and
// the exit processing, and returns the process's exit code.
int AfxWinMain(int argc, char** argv);
