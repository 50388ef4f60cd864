/*
 * Turns SIGINT and SIGTERM into a flag to poll; Block() has to run first, as it fills the mask
 * that WaitMask() hands out.
 */
#include "vlxsim/cli/StopSignals.h"

namespace vlxsim::cli::stop_signals {
namespace {

volatile std::sig_atomic_t g_requested = 0;
sigset_t g_waitMask;

extern "C" void OnStopSignal(int) {
    g_requested = 1;
}

}  // namespace

void Block() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Saves the mask in force before, so that other signals the caller had blocked stay blocked
    // during the wait.
    sigprocmask(SIG_BLOCK, &stopSignals, &g_waitMask);
    sigdelset(&g_waitMask, SIGINT);
    sigdelset(&g_waitMask, SIGTERM);
}

bool Requested() {
    return g_requested != 0;
}

const sigset_t& WaitMask() {
    return g_waitMask;
}

}  // namespace vlxsim::cli::stop_signals
