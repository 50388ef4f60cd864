#pragma once
// The options that every program on the framework answers without opening a window.

#include <optional>
#include <string>

// The exit code when the command line asks for the help or the version, which are then printed
// on standard output, or has an argument the program does not take (2, with one line on
// standard error); nothing when the program is to run. The window system's own options pass.
std::optional<int> AnswerInformationOptions(int argc, char** argv, const std::string& program);
