#pragma once
// The window system's application for a test program, on the offscreen platform unless
// another is asked for.

#include <memory>

class ApplicationHost;

class CTestApplication {
  public:
    CTestApplication(int& argc, char** argv);
    ~CTestApplication();

  private:
    std::unique_ptr<ApplicationHost> m_host;
};
