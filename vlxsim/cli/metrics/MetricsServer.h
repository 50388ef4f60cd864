#pragma once
// The HTTP side of the metrics: GET /metrics and GET /healthz on a listening socket, served by
// libmicrohttpd on a thread of its own. Each connection is bounded in what it may send, how
// long it may stay silent and take over its request, and how many there may be, so that no
// client can hold up a scrape for long.

#include <functional>
#include <memory>
#include <string>

#include "vlxsim/cli/metrics/RequestClock.h"

struct MHD_Daemon;

namespace vlxsim::cli {

struct MetricsLimits {
    int connections = 64;            // at once, from every address together
    int connectionsPerAddress = 16;  // from any one address: others' scrapes still get through
    int silentSeconds = 5;           // a connection that sends nothing for this long is closed
    int requestSeconds = 10;         // and one whose request is not whole this long after it opened
                                     // or its last request was answered
    int requestBytes = 16 * 1024;    // the request line and headers must fit: 414 or 431 beyond
};

// The most descriptors the server holds: its connections, those being let go for newcomers, and
// a few of its own (the listening socket, its epoll and its wake-up, and one accepted only to be
// refused).
constexpr int kMetricsDescriptors = MetricsLimits{}.connections + RequestClock::kMostLettingGo + 4;

class MetricsServer {
  public:
    using Render = std::function<std::string()>;

    // Serves on the listening socket, which it then owns; null with why when it cannot.
    static std::unique_ptr<MetricsServer> Start(int listener, Render render,
                                                const MetricsLimits& limits, std::string* error);
    ~MetricsServer();  // no request is answered once it returns
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

  private:
    MetricsServer(Render render, const MetricsLimits& limits)
        : m_render(std::move(render)),
          m_limits(limits),
          m_clock(std::chrono::seconds(limits.requestSeconds)) {}

    Render m_render;
    MetricsLimits m_limits;
    RequestClock m_clock;
    MHD_Daemon* m_daemon = nullptr;

    friend struct MetricsRequest;
};

}  // namespace vlxsim::cli
