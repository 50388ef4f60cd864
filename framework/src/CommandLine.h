#pragma once
// The program's command line: the options that every program on the framework answers without
// opening a window, and what is left once the window system has taken its own.

#include <optional>
#include <string>
#include <vector>

// The command line as the window system is given it, kept for as long as the window system runs
// (it holds on to the arguments). The window system takes some of its options only with their value
// as the next argument; given as -NAME=VALUE (or --NAME=VALUE), they are split in two here.
class WindowSystemCommandLine {
  public:
    WindowSystemCommandLine(int argc, char** argv);
    WindowSystemCommandLine(const WindowSystemCommandLine&) = delete;
    WindowSystemCommandLine& operator=(const WindowSystemCommandLine&) = delete;

    int& Argc() { return m_argc; }
    char** Argv() { return m_pointers.data(); }
    int Count() const { return m_argc; }
    const char* At(int index) const { return m_pointers[index]; }

    // The platform the command line names (-platform NAME, the last of them), or empty.
    std::string PlatformNamed() const;

    // The argument as the user wrote it, for an argument the window system left.
    std::string AsWritten(const char* argument) const;

  private:
    std::vector<std::string> m_arguments;
    std::vector<std::string> m_written;  // for each of m_arguments, what the user wrote
    std::vector<char*> m_pointers;
    int m_argc = 0;
};

// The exit code when the command line asks for the help or the version, which are then printed
// on standard output; nothing when the program is to run. -h or --help anywhere answers with the
// help, whatever else the line holds; else --version anywhere with the version.
std::optional<int> AnswerInformationOptions(const WindowSystemCommandLine& commandLine,
                                            const std::string& program);

// Once the window system has taken its own options out of the command line: 2, with one line on
// standard error, when anything is left; nothing when the program is to run.
std::optional<int> RefuseArgumentsLeft(const WindowSystemCommandLine& commandLine,
                                       const std::string& program);
