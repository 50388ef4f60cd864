/*
 * Turns the stop signals into one flag that, once set, is not cleared. Take and Block set it from
 * a handler that interrupts the command's wait; TakeOnThread sets it from a detached thread in
 * sigwait and then calls `wake`.
 */
#include "vlxsim/cli/StopSignals.h"

#include <pthread.h>

#include <atomic>
#include <thread>

namespace vlxsim::cli::stop_signals {
namespace {

// Set by a handler or by the thread that waits for the signals.
std::atomic<int> g_requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "set in a signal handler");
sigset_t g_waitMask;

extern "C" void OnStopSignal(int) {
    g_requested.store(1);
}

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kStopSignals) {
        sigaddset(&set, signal);
    }
    return set;
}

}  // namespace

void Take() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    for (const int signal : kStopSignals) {
        sigaction(signal, &action, nullptr);
    }
}

void Block() {
    Take();
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t stopSet = StopSet();
    // Saves the mask from before the block; the loop then removes the stop signals, so WaitMask()
    // admits them even if they were blocked at start.
    pthread_sigmask(SIG_BLOCK, &stopSet, &g_waitMask);
    for (const int signal : kStopSignals) {
        sigdelset(&g_waitMask, signal);
    }
}

void TakeOnThread(void (*wake)()) {
    const sigset_t stopSet = StopSet();
    // Blocked before the thread starts, so that it inherits the block: sigwait needs its signals
    // blocked.
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
    std::thread([stopSet, wake] {
        int taken = 0;
        sigwait(&stopSet, &taken);
        g_requested.store(1);
        wake();
    }).detach();
}

bool Requested() {
    return g_requested.load() != 0;
}

const sigset_t& WaitMask() {
    return g_waitMask;
}

}  // namespace vlxsim::cli::stop_signals
