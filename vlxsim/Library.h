#pragma once
// The library's one state in a process: the backplane, the interrupts, the journal and the
// connections open now. It is made on first use and never destroyed: as the process ends (or
// the library is unloaded) the interrupt thread is stopped and the backplane closed, so that a
// call still in flight finishes on memory that is still there and a later one returns 0.

#include <atomic>
#include <mutex>
#include <set>

#include "vlxsim/Backplane.h"
#include "vlxsim/Interrupts.h"
#include "vlxsim/Journal.h"

namespace vlxsim {

class Library {
  public:
    static Library& Get();

    // The backplane, opened on first use: the shared file unless a private one was asked for.
    Backplane& Plane();
    void UsePrivate(const ModuleLayout& layout);
    // The shared file at the path ("": the one VLXSIM_BACKPLANE names, or the default); false
    // when it cannot be used. Without `make`, as Backplane::OpenShared says.
    bool UseShared(const std::string& path, bool make);
    Interrupts& Callbacks() { return m_interrupts; }
    Journal& Calls() { return m_journal; }

    std::int32_t OpenConnection();
    void CloseConnection(std::int32_t handle);
    bool IsOpen(std::int32_t handle);
    int OpenConnections();

  private:
    Library() = default;
    void Shutdown();
    void ApplyModulesVariable();

    Backplane m_backplane;
    Interrupts m_interrupts{m_backplane};
    Journal m_journal;
    std::mutex m_openMutex;
    std::atomic<bool> m_opened{false};
    std::mutex m_connectionsMutex;
    std::set<std::int32_t> m_connections;
    std::int32_t m_nextConnection = 1;
};

}  // namespace vlxsim
