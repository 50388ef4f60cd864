#include "vlxsim/Library.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace vlxsim {

constinit std::atomic<Library*> Library::s_library{nullptr};

Library& Library::Make() {
    static Library* const library = [] {
        auto* made = new Library;
        made->m_forksSeen.store(ForkCount(), std::memory_order_relaxed);
        return made;
    }();
    // Runs as the process ends or the library is unloaded, before the objects of the program
    // that were made before the library's first call.
    static const struct Teardown {
        ~Teardown() { library->Shutdown(); }
    } teardown;
    s_library.store(library, std::memory_order_release);
    return *library;
}

void Library::Shutdown() {
    m_interrupts.Shutdown();  // first: no callback runs after this
    std::lock_guard lock(m_openMutex);
    m_opened.store(true, std::memory_order_release);  // nothing is opened any more
    m_backplane.Close();
}

Backplane& Library::Open() {
    std::lock_guard lock(m_openMutex);
    if (!m_opened.load(std::memory_order_relaxed)) {
        m_backplane.OpenShared("");
        ApplyModulesVariable();
        m_journal.Enable(false);
        m_opened.store(true, std::memory_order_release);
    }
    return m_backplane;
}

void Library::AfterFork() {
    // The first thread of the child to get here does it; any other waits for it.
    while (m_forking.exchange(true, std::memory_order_acquire)) {
        sched_yield();
    }
    const std::uint32_t forks = ForkCount();
    if (m_forksSeen.load(std::memory_order_acquire) != forks) {
        new (&m_openMutex) std::mutex;  // a thread of the parent's is not here to let it go
        m_interrupts.AfterFork();       // the parent's interrupt thread is not here either
        m_journal.AfterFork();
        m_local.AfterFork();
        m_backplane.AfterFork();
        m_forksSeen.store(forks, std::memory_order_release);
    }
    m_forking.store(false, std::memory_order_release);
}

void Library::ApplyModulesVariable() {
    const char* modules = std::getenv("VLXSIM_MODULES");
    if (modules == nullptr) {
        return;
    }
    ModuleLayout layout{};
    std::string reason;
    if (!ParseModules(modules, &layout, &reason)) {
        std::fprintf(stderr, "vlxsim: VLXSIM_MODULES: %s; the backplane stays as it is\n",
                     reason.c_str());
        return;
    }
    Backplane::Lock lock(m_backplane);
    if (lock) {
        ApplyLayout(lock.state(), layout);
        lock.Changed();
    }
}

void Library::UsePrivate(const ModuleLayout& layout) {
    std::lock_guard lock(m_openMutex);
    // Changed while no interrupt thread runs, so that none started meanwhile sleeps on the old one.
    m_interrupts.Stop([&] { m_backplane.OpenPrivate(layout); });
    m_journal.Clear();
    m_journal.Enable(true);
    m_local.CloseAll();
    m_opened.store(true, std::memory_order_release);
}

bool Library::UseShared(const std::string& path, bool make) {
    std::lock_guard lock(m_openMutex);
    m_interrupts.Stop([&] { m_backplane.OpenShared(path, make); });
    m_local.CloseAll();
    m_opened.store(true, std::memory_order_release);
    return m_backplane.Usable();
}

namespace {

// VLXSIM_MODULES takes effect as the library loads, not at a program's first call, so that
// every process sees the layout as soon as one is started with it. It opens the backplane
// only: what the operations drive is chosen at their first call.
__attribute__((constructor)) void ApplyModulesAtLoad() {
    if (std::getenv("VLXSIM_MODULES") != nullptr) {
        Library::Get().Plane();
    }
}

}  // namespace

}  // namespace vlxsim
