#include "vlxsim/cli/metrics/RequestClock.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace vlxsim::cli {

namespace {

// How often the sweeper looks at most: a connection is closed within this of its bound.
constexpr std::chrono::milliseconds kSweepPeriod{250};

// The address without its port, an IPv4-mapped IPv6 address as the IPv4 address it is.
std::string AddressKey(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return std::string(reinterpret_cast<const char*>(&v4->sin_addr), sizeof v4->sin_addr);
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        const auto* bytes = reinterpret_cast<const char*>(&v6->sin6_addr);
        return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) ? std::string(bytes + 12, 4)
                                                    : std::string(bytes, sizeof v6->sin6_addr);
    }
    return std::string();
}

std::string PeerKey(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::string();
    }
    return AddressKey(reinterpret_cast<const sockaddr*>(&address));
}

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
    m_connections[key] = {socket, true, Clock::now(), PeerKey(socket), false};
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
        found->second.reading = true;
        found->second.since = Clock::now();
    }
}

bool RequestClock::Admit(const sockaddr* address, int total, int perAddress) {
    const std::string newcomer = AddressKey(address);
    const std::lock_guard lock(m_mutex);
    int open = 0, lettingGo = 0;
    std::map<std::string, int> held;
    for (const auto& [key, connection] : m_connections) {
        if (connection.lettingGo) {
            ++lettingGo;
        } else {
            ++open;
            ++held[connection.address];
        }
    }
    const int mine = held[newcomer];
    if (open < total && mine < perAddress) {
        return true;
    }
    if (lettingGo >= kMostLettingGo) {
        return false;
    }
    Connection* place = PlaceFor(newcomer, held, perAddress);
    if (place == nullptr) {
        return false;
    }
    // Its server sees the socket end and closes it; meanwhile it holds no place.
    shutdown(place->socket, SHUT_RDWR);
    place->lettingGo = true;
    place->reading = false;
    return true;
}

RequestClock::Connection* RequestClock::PlaceFor(const std::string& newcomer,
                                                 std::map<std::string, int>& held, int perAddress) {
    const int mine = held[newcomer];
    int most = 0;
    for (const auto& [key, count] : held) {
        most = std::max(most, count);
    }
    const Clock::time_point now = Clock::now();
    // The longest waiting connection of those that `from` allows, or null.
    const auto longestWaiting = [&](auto&& from) {
        Connection* found = nullptr;
        for (auto& [key, connection] : m_connections) {
            if (!connection.lettingGo && connection.reading && from(connection) &&
                (found == nullptr || connection.since < found->since)) {
                found = &connection;
            }
        }
        return found;
    };
    const auto waitingLong = [&](const Connection& connection) {
        return now - connection.since >= kWaitingLong;
    };
    if (mine >= perAddress) {
        return longestWaiting([&](const Connection& connection) {
            return connection.address == newcomer && waitingLong(connection);
        });
    }
    Connection* place = nullptr;
    if (most >= mine + 2) {
        place = longestWaiting(
            [&](const Connection& connection) { return held[connection.address] == most; });
    }
    return place != nullptr ? place : longestWaiting(waitingLong);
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
