#include "vlxsim/cli/metrics/RequestClock.h"

#include <sys/socket.h>

#include <algorithm>

namespace vlxsim::cli {

namespace {

// How often the sweeper looks at most: a connection is closed within this of its bound.
constexpr std::chrono::milliseconds kSweepPeriod{250};

}  // namespace

RequestClock::RequestClock(std::chrono::milliseconds bound)
    : m_bound(bound), m_sweeper([this] { Sweep(); }) {}

RequestClock::~RequestClock() {
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_sweeper.join();
}

void RequestClock::Opened(const void* key, int socket) {
    const std::lock_guard lock(m_mutex);
    m_connections[key] = {socket, true, Clock::now()};
}

void RequestClock::Closed(const void* key) {
    const std::lock_guard lock(m_mutex);
    m_connections.erase(key);
}

void RequestClock::RequestRead(const void* key) {
    const std::lock_guard lock(m_mutex);
    if (const auto found = m_connections.find(key); found != m_connections.end()) {
        found->second.reading = false;
    }
}

void RequestClock::RequestAnswered(const void* key) {
    const std::lock_guard lock(m_mutex);
    if (const auto found = m_connections.find(key); found != m_connections.end()) {
        found->second = {found->second.socket, true, Clock::now()};
    }
}

int RequestClock::Open() const {
    const std::lock_guard lock(m_mutex);
    return static_cast<int>(m_connections.size());
}

void RequestClock::Sweep() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        const Clock::time_point now = Clock::now();
        for (auto& [key, connection] : m_connections) {
            if (connection.reading && now - connection.since >= m_bound) {
                // The server's thread sees the socket end and closes the connection itself;
                // the clock stops so that it is shut down once.
                shutdown(connection.socket, SHUT_RDWR);
                connection.reading = false;
            }
        }
        m_wake.wait_for(lock, std::min<Clock::duration>(kSweepPeriod, m_bound));
    }
}

}  // namespace vlxsim::cli
