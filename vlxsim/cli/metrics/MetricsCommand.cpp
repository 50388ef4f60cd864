#include "vlxsim/cli/metrics/MetricsCommand.h"

#include <sys/socket.h>

#include <csignal>
#include <cstdio>

#include "vlxsim/Printable.h"
#include "vlxsim/cli/HostPort.h"
#include "vlxsim/cli/StopSignals.h"
#include "vlxsim/cli/metrics/BackplaneReader.h"
#include "vlxsim/cli/metrics/Exposition.h"
#include "vlxsim/cli/serve/ServeOptions.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {

const char kMetricsHelp[] =
    "usage: vlxsim metrics [--listen HOST:PORT] [--allow-remote]\n"
    "Serves the backplane's metrics over HTTP for Prometheus: GET /metrics in the\n"
    "text exposition format 0.0.4, GET /healthz answers ok. Other paths answer 404,\n"
    "other methods 405. (vlxsim serve --metrics HOST:PORT serves the same beside\n"
    "Modbus/TCP, with the server's requests, exceptions and connections.)\n"
    "It makes no backplane: while there is none to read, it serves\n"
    "vlxsim_backplane_usable 0, says why once, and reads one once it is there.\n"
    "\n"
    "  --listen HOST:PORT  where to listen (127.0.0.1:9464; port 0 lets the system\n"
    "                      pick one, printed on start)\n"
    "  --allow-remote      needed for any address but loopback: the metrics have no\n"
    "                      authentication\n"
    "At most 64 connections at once, 16 from any one address (one more is closed at\n"
    "once); a connection silent for 5 seconds is closed, and so is one whose request\n"
    "is not whole 10 seconds after it opened or its last request was answered; a\n"
    "request line with its headers must fit 16 KiB.\n"
    "Runs until SIGINT, SIGTERM, SIGHUP or SIGQUIT, then exits 0.\n";

namespace {

// As deep as the system allows: a flood of connections from one address waits there to be
// accepted and closed at once, and a backlog that overflows would drop a scrape's handshake,
// to be tried again only a second or more later.
constexpr int kListenBacklog = SOMAXCONN;

}  // namespace

// The render callback keeps its own copy of lookForBackplane but only the pointer to counters, so
// the counters must outlive the returned server. *address is written only on success, *status only
// by a failure or as 0.
std::unique_ptr<MetricsServer> StartMetrics(const std::string& command, const std::string& host,
                                            const std::string& port, bool allowRemote,
                                            const ServeCounters* counters, std::string* address,
                                            int* status, std::string* error,
                                            std::function<bool()> lookForBackplane) {
    Listener listener;
    if ((*status = ListenOn(host, port, allowRemote, "the metrics have no authentication",
                            kListenBacklog, &listener, error)) != 0) {
        return nullptr;
    }
    std::unique_ptr<MetricsServer> server = MetricsServer::Start(
        listener.fd,
        [counters, lookForBackplane] {
            // An empty std::function throws when called, so it is tested first; without one the
            // backplane is taken to be there.
            return WriteExposition(counters, !lookForBackplane || lookForBackplane());
        },
        MetricsLimits{}, error);
    // Start has already closed the listening socket when it returns null, so closing it here would
    // close it twice.
    if (server == nullptr) {
        *status = 1;
        return nullptr;
    }
    if (!listener.loopback) {
        std::fprintf(stderr,
                     "vlxsim %s: warning: metrics on %s without authentication: anyone who "
                     "reaches this port can read the backplane's state\n",
                     command.c_str(), listener.address.c_str());
    }
    *address = listener.address;
    return server;
}

Outcome Metrics(const Given& given) {
    std::string host = "127.0.0.1", port = "9464";
    const bool allowRemote = given.Has("allow-remote");
    if (given.Has("listen") && !ParseHostPort(given.Value("listen"), &host, &port)) {
        return Error(2, "--listen takes HOST:PORT, such as 127.0.0.1:9464 or [::1]:9464");
    }
    stop_signals::Block();  // before the server's thread starts, which inherits the block

    // Before the server's thread starts: it then alone uses the reader.
    BackplaneReader reader;
    const std::string backplane = reader.Path();

    std::string address, error;
    int status = 0;
    const std::unique_ptr<MetricsServer> server = StartMetrics(
        "metrics", host, port, allowRemote, nullptr, &address, &status, &error, [&reader] {
            reader.LookAgainIfChanged();
            return reader.There();
        });
    if (server == nullptr) {
        return Error(status, error);
    }
    std::printf("vlxsim metrics: serving http://%s/metrics for %s\n", address.c_str(),
                backplane.empty() ? "a private backplane" : Printable(backplane).c_str());
    std::fflush(stdout);
    while (!stop_signals::Requested()) {
        sigsuspend(&stop_signals::WaitMask());
    }
    return {0};
}

}  // namespace vlxsim::cli
