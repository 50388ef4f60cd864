#pragma once

#include "framework/WinApp.h"

class CWatchdogApp : public CWinApp {
  public:
    CWatchdogApp() = default;
    ~CWatchdogApp() override = default;

    // Runs the main dialog once; false then ends the process.
    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP(CWatchdogApp)
};

extern CWatchdogApp g_app;
