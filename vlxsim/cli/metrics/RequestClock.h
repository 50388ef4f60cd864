#pragma once
// How long each connection of the metrics server has taken to send its request. libmicrohttpd
// bounds only silence, so a client that sends a byte every few seconds would keep its place for
// ever; this clock starts when a connection opens or its last request has been answered, stops
// once a whole request has been read, and a sweeper thread shuts down the socket of any
// connection whose clock has run past the bound. It also keeps the connections' places: one
// beyond the bounds takes the place of a connection that only waits (see Admit), or is refused
// as soon as it is accepted.

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace vlxsim::cli {

class RequestClock {
  public:
    using Clock = std::chrono::steady_clock;
    // Connections shut down for newcomers and not yet closed by their server, at most.
    static constexpr int kMostLettingGo = 8;
    // A connection whose request has not come whole for this long only waits: a client
    // trickling its request, or one kept between scrapes. A scrape's request comes at once.
    static constexpr std::chrono::seconds kWaitingLong{1};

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
    // Whether a connection from the address may be served, with `total` places in all and
    // `perAddress` for any one address. Past a bound it takes the place of a connection that
    // only waits, which is shut down: at the total, the longest waiting of the address that
    // holds the most, when that holds two more than the newcomer's (so a new address always
    // finds a place while one holds several); else, at either bound, the longest waiting for
    // kWaitingLong (of its own address, at that address's bound). False when there is none.
    bool Admit(const sockaddr* address, int total, int perAddress);

  private:
    struct Connection {
        int socket;
        bool reading;  // the clock runs
        Clock::time_point since;
        std::string address;  // the peer's, without its port
        bool lettingGo;       // shut down for a newcomer; no longer holds a place
    };

    void Sweep();
    // The connection whose place a newcomer from NEWCOMER takes, or null (m_mutex held). HELD:
    // the places each address holds.
    Connection* PlaceFor(const std::string& newcomer, std::map<std::string, int>& held,
                         int perAddress);

    const std::chrono::milliseconds m_bound;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::unordered_map<const void*, Connection> m_connections;
    std::thread m_sweeper;
};

}  // namespace vlxsim::cli
