#pragma once
// How the commands that run until stopped (`watch`, `record`, `serve`, `metrics`) end: on
// SIGINT (Ctrl+C), SIGTERM, SIGHUP (a dropped session) and SIGQUIT (Ctrl+\) alike, each after
// writing what it owes, with its usual exit status. Each takes them in the one way its wait
// allows.

#include <csignal>

namespace vlxsim::cli::stop_signals {

inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Takes them from now on: each sets Requested() and ends the wait or the write it comes in
// (no SA_RESTART). For a command that looks at Requested() between waits of its own.
void Take();

// Take(), with the stop signals blocked but while the command waits with WaitMask() (in ppoll
// or sigsuspend), so that one cannot slip in between the test of Requested() and the wait;
// threads started after Block() inherit the block. Ignores SIGPIPE too: a client gone is a
// failed send.
void Block();

// Takes them on a thread of its own, which sets Requested() and calls `wake` once: for a
// command that waits in a call no signal ends. Threads started after it inherit the block.
void TakeOnThread(void (*wake)());

// Whether one of them has come.
bool Requested();

// The signal mask to wait with after Block(): the stop signals let through.
const sigset_t& WaitMask();

}  // namespace vlxsim::cli::stop_signals
