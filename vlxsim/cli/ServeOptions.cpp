#include "vlxsim/cli/ServeOptions.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstdint>
#include <optional>

#include "vlxsim/cli/Decimal.h"

namespace vlxsim::cli {
namespace {

bool ParseListen(const std::string& text, ServeOptions* options) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);  // [::1]:1502
    }
    if (!ParseDecimal(port, 0, 65535)) {
        return false;
    }
    options->host = host;
    options->port = port;
    return true;
}

bool ParseWhole(const std::string& text, int low, int high, int* value) {
    const std::optional<std::int64_t> parsed = ParseDecimal(text, low, high);
    if (!parsed) {
        return false;
    }
    *value = static_cast<int>(*parsed);
    return true;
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

bool ParseServeOptions(const Arguments& args, ServeOptions* options, std::string* error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i], value;
        const bool takesValue = name.rfind("--listen", 0) == 0 ||
                                name.rfind("--max-clients", 0) == 0 ||
                                name.rfind("--idle-timeout", 0) == 0;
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
            if (!ParseListen(value, options)) {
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

bool ListensOnLoopbackOnly(const ServeOptions& options, bool* loopbackOnly, std::string* error) {
    // The same question the listening side asks: every address it may bind to.
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = getaddrinfo(options.host.c_str(), options.port.c_str(), &hints, &found);
    if (result != 0) {
        *error = "cannot listen on " + options.host + ": " + gai_strerror(result);
        return false;
    }
    *loopbackOnly = true;
    for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
        *loopbackOnly = *loopbackOnly && IsLoopback(each->ai_addr);
    }
    freeaddrinfo(found);
    return true;
}

}  // namespace vlxsim::cli
