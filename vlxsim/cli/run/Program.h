#pragma once
// A program under test that a scenario starts: its output lines (standard output and error,
// each line whole) are kept for the expectations, and it always ends with the scenario, and so
// does every process it starts. Its standard output is a pseudo-terminal unless asked for a
// pipe, so that its stdio writes a line as it ends, as at a terminal; its standard error is a
// pipe of its own.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vlxsim/cli/run/Transcript.h"

namespace vlxsim::cli::run {

class Program {
  public:
    Program() = default;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    // Ends it (SIGTERM, then SIGKILL after a second and a half) if it still runs.
    ~Program();

    // Starts the command (looked up on PATH), with the variables given added to the
    // environment, its standard output a pipe with `pipe`. False, with the reason, when it
    // cannot start.
    // With `pushable`, its terminal can be pushed through (LookWhole).
    bool Start(const std::vector<std::string>& command,
               const std::vector<std::string>& extraEnvironment, bool pipe, std::string* why,
               bool pushable = false);
    // Takes what it has written since the last look, and its exit if it has ended.
    void Look();
    // As Look, and also what its terminal holds but has yet to pass on (a terminal passes what
    // is written to it on a moment later): for a run whose clock stands still while every
    // program waits, so that all a program wrote before it waited is seen at that moment.
    void LookWhole();
    void Terminate();

    // Lines not yet matched by an expectation.
    std::deque<std::string>& Lines() { return m_lines; }
    const std::string& LastLine() const { return m_lastLine; }
    // How many lines gave way, unmatched, to newer ones past the bound of those kept.
    std::uint64_t Dropped() const { return m_dropped; }
    // What it wrote on standard output and on standard error, as kept for the report.
    const Transcript& Written() const { return m_written; }
    const Transcript& WrittenOnErrors() const { return m_writtenOnErrors; }
    // Its exit status, or 128 + the signal that ended it; none while it runs.
    std::optional<int> Exit() const { return m_exit; }
    pid_t Pid() const { return m_pid; }
    // While it has not been waited for.
    bool Waiting(pid_t pid) const { return pid == m_pid && !m_exit; }

  private:
    void End();
    // Takes what one of its outputs holds, into lines and its transcript; false once it has
    // closed.
    bool Take(int output, std::string& partial, Transcript& transcript);
    void Keep(std::string& partial);
    // What was read from standard output, with the mark LookWhole pushed taken out.
    void TakeOutput(const char* bytes, std::size_t size);

    pid_t m_pid = -1;
    int m_output = -1;         // standard output: the terminal's master end, or a pipe
    int m_errors = -1;         // standard error
    int m_terminal = -1;       // the program's end of its terminal, to push a mark through
    std::string m_mark;        // the mark pushed and not yet come through
    std::size_t m_markAt = 0;  // how much of it has come
    std::string m_partial;
    std::string m_errorsPartial;
    Transcript m_written;
    Transcript m_writtenOnErrors;
    std::deque<std::string> m_lines;
    std::string m_lastLine;
    std::uint64_t m_dropped = 0;
    std::optional<int> m_exit;
};

// Whether the process runs below this one, as /proc shows its parents.
bool IsDescendant(pid_t pid);

// Makes this process the one that the orphans of its programs' processes are handed to, so that
// they stay below it whatever they do: a daemon's double fork and setsid leave a program's group
// but not this process's descendants.
void AdoptOrphans();

// Waits for the orphans handed to this process that have ended (the middle process of a
// daemon's double fork), while the programs run; the programs' own exits are left to them.
void ReapOrphans(const std::vector<std::unique_ptr<Program>>& programs);

// Ends every process below this one, the programs given and whatever they started: SIGTERM to
// each, then SIGKILL to those left after a second and a half. The programs keep their exits; the
// other processes' are waited for and dropped.
void EndEverything(const std::vector<std::unique_ptr<Program>>& programs);

// The same without waiting for any, for a process about to exit from another thread while the
// run is stuck in a call: what has ended passes to init when it exits.
void EndDescendants();

}  // namespace vlxsim::cli::run
