#pragma once
// A program under test that a scenario starts: its output lines (standard output and error
// together) are kept for the expectations, and it always ends with the scenario.

#include <sys/types.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vlxsim::cli::run {

class Program {
  public:
    Program() = default;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    // Ends it (SIGTERM, then SIGKILL after a second and a half) if it still runs.
    ~Program();

    // Starts the command (looked up on PATH), with the variables given added to the
    // environment. False, with the reason, when it cannot start.
    bool Start(const std::vector<std::string>& command,
               const std::vector<std::string>& extraEnvironment, std::string* why);
    // Takes what it has written since the last look, and its exit if it has ended.
    void Look();
    void Terminate();

    // Lines not yet matched by an expectation.
    std::deque<std::string>& Lines() { return m_lines; }
    const std::string& LastLine() const { return m_lastLine; }
    // Its exit status, or 128 + the signal that ended it; none while it runs.
    std::optional<int> Exit() const { return m_exit; }

  private:
    void End();

    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_partial;
    std::deque<std::string> m_lines;
    std::string m_lastLine;
    std::optional<int> m_exit;
};

}  // namespace vlxsim::cli::run
