// The entry of every dialog test: the window system's application on the offscreen platform
// and an application object, as the tool has at run time.

#include <gtest/gtest.h>

#include "framework/WinApp.h"
#include "framework/testing/TestApplication.h"

namespace {
CWinApp g_testApp(_T("quillmere-tests"));
}

int main(int argc, char** argv) {
    CTestApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
