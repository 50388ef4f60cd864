#pragma once
// An X server of the test's own (Xvfb, on a display number it picks itself, no TCP), and a
// window manager on it when a test wants one.

#include <sys/types.h>

#include <filesystem>
#include <string>

class VirtualDisplay {
  public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool IsRunning() const { return m_server > 0; }
    std::string Name() const { return m_name; }  // as DISPLAY takes it: ":N"

    // Starts openbox, its files in scratch; true once it manages the display.
    bool StartWindowManager(const std::filesystem::path& scratch);
    void StopWindowManager();

  private:
    pid_t m_server = -1;
    pid_t m_windowManager = -1;
    std::string m_name;
};

// The display of a test program that runs on one; its entry makes it before anything else.
extern VirtualDisplay* g_display;
