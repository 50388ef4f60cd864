#include "vlxsim/Mappings.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace vlxsim::mappings {
namespace {

// Every mapping a process makes lives until it ends, one for each file it moved to. The oldest
// are given zero pages for good, ahead of time, when the table comes round to them.
constexpr int kGuarded = 1024;

struct Guarded {
    std::atomic<std::uintptr_t> base{0};  // 0: a free entry
    std::atomic<std::size_t> length{0};
    std::atomic<bool> lost{false};
};
Guarded g_guarded[kGuarded];
std::atomic<std::uint32_t> g_made{0};
struct sigaction g_previous {};

__attribute__((tls_model("initial-exec"))) thread_local std::uint32_t t_faults = 0;

// Zero pages over the mapping, in place: the system call, as nothing else is safe in a handler.
void ZeroPagesOver(std::uintptr_t base, std::size_t length) {
    syscall(SYS_mmap, base, length, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_ANONYMOUS | MAP_PRIVATE,
            -1, 0);
}

void OnBusError(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (info->si_code > 0) {  // a fault, not a signal sent
        for (Guarded& each : g_guarded) {
            const std::uintptr_t base = each.base.load(std::memory_order_acquire);
            if (base != 0 && address >= base &&
                address - base < each.length.load(std::memory_order_relaxed)) {
                ZeroPagesOver(base, each.length.load(std::memory_order_relaxed));
                each.lost.store(true, std::memory_order_release);
                ++t_faults;
                return;  // the touch is made again, on a zero page
            }
        }
    }
    // Not ours: what the program had before.
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(signal, info, context);
        return;
    }
    if (g_previous.sa_handler == SIG_IGN && info->si_code <= 0) {
        return;
    }
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(signal);
        return;
    }
    // The default: the process ends by the signal, as it would have without us.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

std::atomic<bool> g_installed{false};

void InstallHandler() {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &g_previous);
    g_installed = true;
}

// As the library is unloaded (or the process ends), the program's own handler is put back, so
// that no fault of the program's jumps into code that is gone.
__attribute__((destructor)) void RestoreHandler() {
    struct sigaction current {};
    if (g_installed && sigaction(SIGBUS, nullptr, &current) == 0 &&
        (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == OnBusError) {
        sigaction(SIGBUS, &g_previous, nullptr);
    }
}

}  // namespace

int Guard(void* base, std::size_t length) {
    static std::once_flag installed;
    std::call_once(installed, InstallHandler);
    const int index = static_cast<int>(g_made.fetch_add(1, std::memory_order_relaxed) % kGuarded);
    Guarded& entry = g_guarded[index];
    const std::uintptr_t old = entry.base.exchange(0, std::memory_order_acq_rel);
    if (old != 0 && !entry.lost.load(std::memory_order_acquire)) {
        ZeroPagesOver(old, entry.length.load(std::memory_order_relaxed));
    }
    entry.length.store(length, std::memory_order_relaxed);
    entry.lost.store(false, std::memory_order_relaxed);
    entry.base.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
    return index;
}

void Unguard(int index) {
    if (index >= 0 && index < kGuarded) {
        g_guarded[index].base.store(0, std::memory_order_release);
    }
}

bool Lost(int index) {
    return index >= 0 && index < kGuarded && g_guarded[index].lost.load(std::memory_order_acquire);
}

std::uint32_t ThreadFaults() {
    return t_faults;
}

}  // namespace vlxsim::mappings

namespace vlxsim {
namespace {

// Registered as the library loads, so that no fork after it goes uncounted.
__attribute__((constructor)) void CountForks() {
    pthread_atfork(nullptr, nullptr, [] { g_forkCount.fetch_add(1, std::memory_order_relaxed); });
}

}  // namespace
}  // namespace vlxsim
