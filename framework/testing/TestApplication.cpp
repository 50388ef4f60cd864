#include "framework/testing/TestApplication.h"

#include <cstdlib>

#include "framework/src/ApplicationHost.h"

CTestApplication::CTestApplication(int& argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    m_host = std::make_unique<ApplicationHost>(argc, argv);
}

CTestApplication::~CTestApplication() = default;
