#pragma once
// The library's one state in a process: the backplane, the interrupts, the journal and the
// local backend with the connections open on it. It is made on first use and never destroyed: as
// the process ends (or the library is unloaded) the interrupt thread is stopped and the backplane
// closed, so that a call still in flight finishes on memory that is still there and a later one
// returns 0.

#include <atomic>
#include <mutex>

#include "vlxsim/Backplane.h"
#include "vlxsim/Interrupts.h"
#include "vlxsim/Journal.h"
#include "vlxsim/LocalBackend.h"
#include "vlxsim/Mappings.h"

namespace vlxsim {

class Library {
  public:
    // Every call finds the library several times: once made, that is one acquire load, and a
    // look at the count of forks. In a forked child, the first use makes the process's own
    // descriptors, locks and mutexes before anything else.
    static Library& Get() {
        Library* const library = s_library.load(std::memory_order_acquire);
        if (library == nullptr) {
            return Make();
        }
        if (ForkCount() != library->m_forksSeen.load(std::memory_order_acquire)) [[unlikely]] {
            library->AfterFork();
        }
        return *library;
    }

    // The backplane, opened on first use: the shared file unless a private one was asked for.
    Backplane& Plane() { return m_opened.load(std::memory_order_acquire) ? m_backplane : Open(); }
    void UsePrivate(const ModuleLayout& layout);
    // The shared file at the path ("": the one VLXSIM_BACKPLANE names, or the default); false
    // when it cannot be used. Without `make`, as Backplane::OpenShared says.
    bool UseShared(const std::string& path, bool make);
    Interrupts& Callbacks() { return m_interrupts; }
    Journal& Calls() { return m_journal; }
    LocalBackend& Local() { return m_local; }

  private:
    Library() = default;
    static Library& Make();
    Backplane& Open();
    void Shutdown();
    void ApplyModulesVariable();
    void AfterFork();

    Backplane m_backplane;
    Interrupts m_interrupts{m_backplane};
    Journal m_journal;
    LocalBackend m_local;
    std::mutex m_openMutex;
    std::atomic<bool> m_opened{false};
    // The forks counted when this process's descriptors, locks and mutexes were its own.
    std::atomic<std::uint32_t> m_forksSeen{0};
    std::atomic<bool> m_forking{false};  // a thread of the child is at AfterFork

    static constinit std::atomic<Library*> s_library;
};

}  // namespace vlxsim
