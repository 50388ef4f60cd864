#include "vlxsim/Library.h"

namespace vlxsim {

Library& Library::Get() {
    static Library library;
    return library;
}

Library::Library() = default;

Backplane& Library::Plane() {
    if (!m_opened.load(std::memory_order_acquire)) {
        std::lock_guard lock(m_openMutex);
        if (!m_opened.load(std::memory_order_relaxed)) {
            m_backplane.OpenShared();
            m_journal.Enable(false);
            m_opened.store(true, std::memory_order_release);
        }
    }
    return m_backplane;
}

void Library::UsePrivate(const ModuleLayout& layout) {
    std::lock_guard lock(m_openMutex);
    m_interrupts.Stop();
    m_backplane.OpenPrivate(layout);
    m_journal.Clear();
    m_journal.Enable(true);
    {
        std::lock_guard connections(m_connectionsMutex);
        m_connections.clear();
    }
    m_opened.store(true, std::memory_order_release);
}

std::int32_t Library::OpenConnection() {
    std::lock_guard lock(m_connectionsMutex);
    const std::int32_t handle = m_nextConnection++;
    if (m_nextConnection <= 0) {
        m_nextConnection = 1;  // after two thousand million opens
    }
    m_connections.insert(handle);
    return handle;
}

void Library::CloseConnection(std::int32_t handle) {
    std::lock_guard lock(m_connectionsMutex);
    m_connections.erase(handle);
}

bool Library::IsOpen(std::int32_t handle) {
    std::lock_guard lock(m_connectionsMutex);
    return m_connections.count(handle) != 0;
}

int Library::OpenConnections() {
    std::lock_guard lock(m_connectionsMutex);
    return static_cast<int>(m_connections.size());
}

}  // namespace vlxsim
