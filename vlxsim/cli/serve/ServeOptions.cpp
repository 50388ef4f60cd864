/*
 * Turns the command line of `vlxsim serve` into settings, opens the listening socket and writes
 * the server's log lines to standard error. Options are read first; Listen then hands host, port
 * and the remote permission to ListenOn, which resolves, checks and binds in one pass over a
 * single lookup. The log functions share one process-wide state: a verbosity, a mutex and a map
 * from descriptor to client address. An entry lives from LogOpened to LogClosed, and LogRequest
 * reads it in between.
 */
#include "vlxsim/cli/serve/ServeOptions.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "vlxsim/Decimal.h"
#include "vlxsim/cli/HostPort.h"

namespace vlxsim::cli {
namespace {

// On a failed parse *value is left alone, so the option keeps its default.
bool ParseWhole(const std::string& text, int low, int high, int* value) {
    const std::optional<std::int64_t> parsed = ParseDecimal(text, low, high);
    if (!parsed) {
        return false;
    }
    *value = static_cast<int>(*parsed);
    return true;
}

// A socket's address numerically, [v6]:port or v4:port: its own, or its peer's.
std::string AddressOf(int fd, bool peer) {
    // Zeroed, so when the socket call fails the family matches neither branch below and the result
    // is "?:?".
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? getpeername(fd, raw, &length) : getsockname(fd, raw, &length)) == 0) {
        getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    }
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    return address.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                         : std::string(host) + ":" + port;
}

// Where the socket listens, with the port the system picked for port 0.
std::string BoundAddress(int fd) {
    return AddressOf(fd, false);
}

// The log's state: each client's address is taken when it connects, since a peer that has
// gone may no longer be asked for it.
struct ServeLog {
    int verbosity = 0;
    std::mutex mutex;  // the loops' threads log at once
    std::map<int, std::string> peers;
};

ServeLog& Log() {
    static ServeLog* const log = new ServeLog;  // never destroyed: a loop may log as main ends
    return *log;
}

// As Modbus writes its exception codes: exception 0B.
std::string ExceptionCode(int exception) {
    char code[24];
    std::snprintf(code, sizeof code, "exception %02X", exception);
    return code;
}

// Its callers hold the log's mutex, so lines from different threads come out one at a time.
void Say(const std::string& line) {
    std::fprintf(stderr, "vlxsim serve: %s\n", line.c_str());
}

bool IsLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        // ::ffff:127.0.0.1 is 127.0.0.1 reached on an IPv6 socket.
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) ||
               (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127);
    }
    // A family other than these two counts as remote, so it needs allowRemote.
    return false;
}

}  // namespace

namespace {

// One option's value, read into the options; false with what is wrong.
bool ReadServeValue(const std::string& name, const std::string& value, ServeOptions* options,
                    std::string* error) {
    // Each condition joins a name with a failed parse. A value that parses has already been stored
    // by then; it matches no later name and falls through to the final else, as does a name not
    // listed here.
    if (name == "listen" && !ParseHostPort(value, &options->host, &options->port)) {
        *error = "--listen takes HOST:PORT, such as 127.0.0.1:1502 or [::1]:1502";
    } else if (name == "max-clients" && !ParseWhole(value, 1, kMostClients, &options->maxClients)) {
        *error = "--max-clients takes a whole number from 1 to " + std::to_string(kMostClients);
    } else if (name == "idle-timeout" &&
               !ParseWhole(value, 0, kMostIdleSeconds, &options->idleTimeoutSeconds)) {
        *error = "--idle-timeout takes whole seconds from 0 (never) to " +
                 std::to_string(kMostIdleSeconds);
    } else if (name == "metrics" &&
               !ParseHostPort(value, &options->metricsHost, &options->metricsPort)) {
        *error = "--metrics takes HOST:PORT, such as 127.0.0.1:9464 or [::1]:9464";
    } else {
        return true;
    }
    return false;
}

}  // namespace

bool ParseServeOptions(const Given& given, ServeOptions* options, std::string* error) {
    // In the order given, so that the first mistake is the one said.
    for (const auto& [option, value] : given.InOrder()) {
        // Options that take no value are passed over here and read by Has and Count after the
        // loop.
        if (option->value != nullptr && !ReadServeValue(option->name, value, options, error)) {
            return false;
        }
    }
    options->metrics = given.Has("metrics");
    options->allowRemote = given.Has("allow-remote");
    options->readOnly = given.Has("read-only");
    options->verbosity = given.Count("v");
    return true;
}

int Listen(const ServeOptions& options, int backlog, Listener* listener, std::string* error) {
    return ListenOn(options.host, options.port, options.allowRemote,
                    "Modbus/TCP has no authentication", backlog, listener, error);
}

int ListenOn(const std::string& host, const std::string& port, bool allowRemote,
             const std::string& unguarded, int backlog, Listener* listener, std::string* error) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (result != 0) {
        *error = "cannot listen on " + host + ": " + gai_strerror(result);
        return 2;
    }
    // Frees the list on every return from here on; both loops below walk it.
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, freeaddrinfo);
    // The whole list is checked before a socket is made: a name that gives ::1 and one remote
    // address is refused outright. With allowRemote the loop ends at once.
    for (const addrinfo* each = found; each != nullptr && !allowRemote; each = each->ai_next) {
        if (!IsLoopback(each->ai_addr)) {
            *error = host + " is not a loopback address; " + unguarded +
                     ", so another address needs --allow-remote";
            return 2;
        }
    }
    // The first of them that can be bound, as a server of a name usually does.
    int reason = 0;
    for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
        const int fd = socket(each->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        // SO_REUSEADDR lets a restarted server bind while old connections still linger in
        // TIME_WAIT. The chain stops at the first step that fails, leaving that step's errno.
        if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            bind(fd, each->ai_addr, each->ai_addrlen) == 0 && listen(fd, backlog) == 0) {
            // From here the caller owns the descriptor.
            listener->fd = fd;
            listener->loopback = IsLoopback(each->ai_addr);
            listener->address = BoundAddress(fd);
            return 0;
        }
        // Taken before close, which may change errno. If no address works, the reason reported is
        // that of the last one tried.
        reason = errno;
        if (fd >= 0) {
            close(fd);
        }
    }
    *error = "cannot listen on " + host + ":" + port + ": " + std::strerror(reason);
    return 1;
}

void StartServeLog(int verbosity) {
    // Written without the mutex, and the log functions read it without the mutex too, so it must
    // be set before other threads log.
    Log().verbosity = verbosity;
}

void LogOpened(int fd) {
    ServeLog& log = Log();
    if (log.verbosity < 1) {
        return;
    }
    // Looked up before locking, so the system call does not hold up other threads' lines.
    const std::string peer = AddressOf(fd, true);
    const std::lock_guard lock(log.mutex);
    // Assignment replaces any entry left under the same descriptor number.
    log.peers[fd] = peer;
    Say(peer + " connected");
}

void LogRefused(int fd, int maxClients) {
    ServeLog& log = Log();
    if (log.verbosity < 1) {
        return;
    }
    // Used for this line only: a refused client gets no entry in peers.
    const std::string peer = AddressOf(fd, true);
    const std::lock_guard lock(log.mutex);
    Say(peer + " refused and closed: " + std::to_string(maxClients) + " clients already");
}

void LogClosed(int fd) {
    ServeLog& log = Log();
    if (log.verbosity < 1) {
        return;
    }
    const std::lock_guard lock(log.mutex);
    const auto peer = log.peers.find(fd);
    Say((peer != log.peers.end() ? peer->second : AddressOf(fd, true)) + " closed");
    // Erased only after the line has used it. The system reuses descriptor numbers, so a leftover
    // entry could name the wrong client.
    if (peer != log.peers.end()) {
        log.peers.erase(peer);
    }
}

void LogRequest(int fd, int unit, int function, int exception) {
    ServeLog& log = Log();
    if (log.verbosity < 2) {
        return;
    }
    char what[64];
    // Two ints of at most 11 characters and 18 of fixed text make 40, well within the buffer.
    std::snprintf(what, sizeof what, " unit %d function %d: ", unit, function);
    const std::lock_guard lock(log.mutex);
    const auto peer = log.peers.find(fd);
    // Exception 2 to function 3 on unit 1 ends the line with "unit 1 function 3: exception 02".
    Say((peer != log.peers.end() ? peer->second : AddressOf(fd, true)) + what +
        (exception == 0 ? std::string("answered") : ExceptionCode(exception)));
}

}  // namespace vlxsim::cli
