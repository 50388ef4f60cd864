#include "framework/testing/TestApplication.h"

#include <cstdlib>

#include "framework/src/ApplicationHost.h"

namespace {

QtMessageHandler g_defaultHandler = nullptr;

// The offscreen platform says, for every message box, that it cannot pass size hints on; that
// is true and of no interest to a test.
void QuietOffscreenHandler(QtMsgType type, const QMessageLogContext& context,
                           const QString& message) {
    if (!message.contains(QLatin1String("does not support propagateSizeHints"))) {
        g_defaultHandler(type, context, message);
    }
}

}  // namespace

CTestApplication::CTestApplication(int& argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    g_defaultHandler = qInstallMessageHandler(QuietOffscreenHandler);
    m_host = std::make_unique<ApplicationHost>(argc, argv);
}

CTestApplication::~CTestApplication() = default;
