#pragma once
// How the long-running commands (`serve`, `metrics`) end on SIGINT or SIGTERM. The two stay
// blocked but while the command waits, so that one cannot slip in between the test of
// Requested() and the wait; threads started after Block() inherit the block.

#include <csignal>

namespace vlxsim::cli::stop_signals {

// Takes SIGINT and SIGTERM from now on, and ignores SIGPIPE: a client gone is a failed send.
void Block();

// Whether one of them has come.
bool Requested();

// The signal mask to wait with (in ppoll or sigsuspend): the stop signals let through.
const sigset_t& WaitMask();

}  // namespace vlxsim::cli::stop_signals
