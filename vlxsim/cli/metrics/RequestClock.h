#pragma once
// How long each connection of the metrics server has taken to send its request. libmicrohttpd
// bounds only silence, so a client that sends a byte every few seconds would keep its place for
// ever; this clock starts when a connection opens or its last request has been answered, stops
// once a whole request has been read, and a sweeper thread shuts down the socket of any
// connection whose clock has run past the bound. It also counts the connections, so that one
// beyond the bound can be refused as soon as it is accepted.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vlxsim::cli {

class RequestClock {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RequestClock(std::chrono::milliseconds bound);
    ~RequestClock();  // stops the sweeper; sockets are left to their owner
    RequestClock(const RequestClock&) = delete;
    RequestClock& operator=(const RequestClock&) = delete;

    // Called by the server's thread as connections come and go; key names the connection.
    void Opened(const void* key, int socket);
    void Closed(const void* key);  // before its socket is closed, so the sweeper cannot touch
                                   // a number the system has given to another file
    void RequestRead(const void* key);
    void RequestAnswered(const void* key);
    int Open() const;

  private:
    struct Connection {
        int socket;
        bool reading;  // the clock runs
        Clock::time_point since;
    };

    void Sweep();

    const std::chrono::milliseconds m_bound;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::unordered_map<const void*, Connection> m_connections;
    std::thread m_sweeper;
};

}  // namespace vlxsim::cli
