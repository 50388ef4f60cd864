// The entry of the tests on a real X server: the server first, then the window system's
// application on it, through its X platform.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "framework/WinApp.h"
#include "framework/testing/TestApplication.h"
#include "support/VirtualDisplay.h"

namespace {
CWinApp g_testApp(_T("quillmere-desktop-tests"));
}

VirtualDisplay* g_display = nullptr;

int main(int argc, char** argv) {
    VirtualDisplay display;
    if (!display.IsRunning()) {
        std::fprintf(stderr, "the X server (Xvfb) did not start\n");
        return 1;
    }
    g_display = &display;
    setenv("DISPLAY", display.Name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // No session bus belongs to this display: the window system's desktop services (themes,
    // accessibility) are not to find the one of whoever runs the tests.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    CTestApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
