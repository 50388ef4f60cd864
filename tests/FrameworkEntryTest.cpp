// The framework's entry with an application whose start-up hook ends it at once.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "framework/WinApp.h"

namespace {

// Calls the framework's entry with a global application object that counts its hook calls and
// returns FALSE from start-up. Being global, it is constructed before any test runs. The tests
// share its counters, so the one without a display, which expects no start-up call, has to come
// before the one that makes it.
class CProbeApp : public CWinApp {
  public:
    BOOL InitInstance() override {
        ++initCalls;
        SetRegistryKey(_T("Probe Key"));
        return FALSE;
    }
    int ExitInstance() override {
        ++exitCalls;
        return CWinApp::ExitInstance();
    }
    int initCalls = 0;
    int exitCalls = 0;
};

CProbeApp g_probe;

int RunEntry() {
    char name[] = "probe";
    char* argv[] = {name, nullptr};
    return AfxWinMain(1, argv);
}

TEST(FrameworkEntry, RegistersTheApplicationBeforeTheEntryRuns) {
    EXPECT_EQ(AfxGetApp(), &g_probe);
}

TEST(FrameworkEntry, WithoutADisplaySaysSoInOneLineAndRunsNothing) {
    // Copied before unsetenv, which may invalidate the pointer from getenv.
    const std::string platform =
        std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    testing::internal::CaptureStderr();
    const int code = RunEntry();
    const std::string message = testing::internal::GetCapturedStderr();
    // Put back before the checks, since the next test needs a platform to start on.
    setenv("QT_QPA_PLATFORM", platform.empty() ? "offscreen" : platform.c_str(), 1);

    EXPECT_EQ(code, 1);
    EXPECT_EQ(g_probe.initCalls, 0);
    EXPECT_NE(message.find("no display is available"), std::string::npos) << message;
    // The first line break must be the last character.
    EXPECT_EQ(message.find('\n'), message.size() - 1) << message;
}

TEST(FrameworkEntry, AFalseStartUpHookRunsTheExitProcessingAndEnds) {
    g_probe.initCalls = g_probe.exitCalls = 0;
    EXPECT_EQ(RunEntry(), 0);
    EXPECT_EQ(g_probe.initCalls, 1);
    EXPECT_EQ(g_probe.exitCalls, 1);
    EXPECT_STREQ(g_probe.m_pszRegistryKey, L"Probe Key");
    EXPECT_STREQ(g_probe.m_pszAppName, L"probe");  // the framework's default: the program's name
}

}  // namespace
