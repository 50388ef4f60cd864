/*
 * Turns the arguments of `vlxsim serve` into a ServeOptions and opens the listening socket they
 * ask for. ParseServeOptions walks the arguments once, checking numbers with ParseWhole and
 * addresses with ParseHostPort. Listen then hands host and port to ListenOn, which resolves the
 * host, refuses it if one of its addresses is not loopback and allowRemote is off, and otherwise
 * binds the first address it can. Failures come back as text in *error for the caller to show.
 */
#include "vlxsim/cli/ServeOptions.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "vlxsim/Decimal.h"

namespace vlxsim::cli {
namespace {

// *value is written only on success, so a bad argument leaves the earlier setting in place. The
// narrowing to int relies on ParseDecimal keeping its result between low and high, which are ints
// themselves.
bool ParseWhole(const std::string& text, int low, int high, int* value) {
    const std::optional<std::int64_t> parsed = ParseDecimal(text, low, high);
    if (!parsed) {
        return false;
    }
    *value = static_cast<int>(*parsed);
    return true;
}

// Where the socket listens, numerically, with the port the system picked for port 0.
std::string BoundAddress(int fd) {
    // Stays zeroed if getsockname fails, so the family is not AF_INET6 and the text comes out as
    // "?:?".
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    }
    // Brackets keep the colons of an IPv6 address apart from the one before the port, a form that
    // ParseHostPort reads back.
    return address.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                         : std::string(host) + ":" + port;
}

bool IsLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

}  // namespace

bool ParseHostPort(const std::string& text, std::string* host, std::string* port) {
    // The last colon splits host from port, so an IPv6 host keeps its own: "[::1]:1502" gives
    // "[::1]" and "1502". A text with no colon, or with nothing before it, is refused.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    std::string name = text.substr(0, colon);
    const std::string number = text.substr(colon + 1);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);  // [::1]:1502
    }
    // Port 0 passes. Both outputs are written only after this check, so a refused text leaves the
    // caller's values alone.
    if (!ParseDecimal(number, 0, 65535)) {
        return false;
    }
    *host = name;
    *port = number;
    return true;
}

// A repeated option overwrites the earlier one. On false, the options read before the mistake are
// already in *options.
bool ParseServeOptions(const Arguments& args, ServeOptions* options, std::string* error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i], value;
        const bool takesValue =
            name.rfind("--listen", 0) == 0 || name.rfind("--max-clients", 0) == 0 ||
            name.rfind("--idle-timeout", 0) == 0 || name.rfind("--metrics", 0) == 0;
        // A value may be joined or separate: "--max-clients=8" is cut at the first '=', while
        // "--max-clients 8" takes the next argument and moves i past it. Options without a value
        // are not cut, so "--read-only=1" matches no name below and is refused.
        if (const std::size_t equals = name.find('='); takesValue && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        } else if (takesValue && i + 1 < args.size()) {
            value = args[++i];
        } else if (takesValue) {
            *error = name + " needs a value";
            return false;
        }
        if (name == "--listen") {
            if (!ParseHostPort(value, &options->host, &options->port)) {
                *error = "--listen takes HOST:PORT, such as 127.0.0.1:1502 or [::1]:1502";
                return false;
            }
        } else if (name == "--max-clients") {
            if (!ParseWhole(value, 1, kMostClients, &options->maxClients)) {
                *error =
                    "--max-clients takes a whole number from 1 to " + std::to_string(kMostClients);
                return false;
            }
        } else if (name == "--idle-timeout") {
            if (!ParseWhole(value, 0, kMostIdleSeconds, &options->idleTimeoutSeconds)) {
                *error = "--idle-timeout takes whole seconds from 0 (never) to " +
                         std::to_string(kMostIdleSeconds);
                return false;
            }
        } else if (name == "--metrics") {
            if (!ParseHostPort(value, &options->metricsHost, &options->metricsPort)) {
                *error = "--metrics takes HOST:PORT, such as 127.0.0.1:9464 or [::1]:9464";
                return false;
            }
            options->metrics = true;
        } else if (name == "--allow-remote") {
            options->allowRemote = true;
        } else if (name == "--read-only") {
            options->readOnly = true;
        } else {
            *error = "serve has no option \"" + args[i] + "\" (see vlxsim serve --help)";
            return false;
        }
    }
    return true;
}

int Listen(const ServeOptions& options, int backlog, Listener* listener, std::string* error) {
    return ListenOn(options.host, options.port, options.allowRemote,
                    "Modbus/TCP has no authentication", backlog, listener, error);
}

// Returns 0 with an open, non-blocking socket in *listener, 2 when the host cannot be resolved or
// is refused, and 1 when no address could be bound. `unguarded` is the reason quoted in the
// refusal.
int ListenOn(const std::string& host, const std::string& port, bool allowRemote,
             const std::string& unguarded, int backlog, Listener* listener, std::string* error) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
    // AF_UNSPEC lets a name give both IPv4 and IPv6 addresses; SOCK_STREAM keeps getaddrinfo from
    // listing an address once per socket type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (result != 0) {
        *error = "cannot listen on " + host + ": " + gai_strerror(result);
        return 2;
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, freeaddrinfo);
    // This pass ends before a socket is opened, so a name that gives one loopback address and one
    // other is refused as a whole, whichever comes first.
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
        // SO_REUSEADDR lets a restarted server bind its port while connections of the previous run
        // are still in TIME_WAIT. The chain stops at the first call that fails, so errno below
        // belongs to that call.
        if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            bind(fd, each->ai_addr, each->ai_addrlen) == 0 && listen(fd, backlog) == 0) {
            listener->fd = fd;
            listener->loopback = IsLoopback(each->ai_addr);
            listener->address = BoundAddress(fd);
            return 0;
        }
        // Saved before close(), which may change errno. A later failure overwrites it, so the
        // message gives the reason for the last address tried.
        reason = errno;
        if (fd >= 0) {
            close(fd);
        }
    }
    *error = "cannot listen on " + host + ":" + port + ": " + std::strerror(reason);
    return 1;
}

}  // namespace vlxsim::cli
