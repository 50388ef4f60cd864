#pragma once
// Opens the window system for the framework's entry.

#include <memory>
#include <string>

#include "framework/src/ApplicationHost.h"

// The window system's application. Without a display to open, this says so in one line on
// standard error: it returns null when no display is named, and ends the process with exit
// status 1 when the display named cannot be opened (where the window system would abort it).
std::unique_ptr<ApplicationHost> OpenWindowSystem(int& argc, char** argv,
                                                  const std::string& program);
