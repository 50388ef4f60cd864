#pragma once
// Opens the window system for the framework's entry.

#include <memory>
#include <string>

#include "framework/src/ApplicationHost.h"
#include "framework/src/CommandLine.h"

// The window system's application, which takes its own options out of the command line. Without
// a display to open, this says so in one line on standard error: it returns null when neither a
// display nor a platform is named, and ends the process with exit status 1 when the display named
// cannot be opened (where the window system would abort it).
std::unique_ptr<ApplicationHost> OpenWindowSystem(WindowSystemCommandLine& commandLine,
                                                  const std::string& program);
