#pragma once
// The options of `vlxsim serve`, and its listening socket, kept on loopback unless told otherwise.

#include <string>

#include "vlxsim/cli/Verbs.h"

namespace vlxsim::cli {

struct ServeOptions {
    std::string host = "127.0.0.1";
    std::string port = "1502";  // 0: one the system picks, printed when listening
    bool allowRemote = false;
    bool readOnly = false;
    int maxClients = 32;
    int idleTimeoutSeconds = 60;  // 0: never
    // --metrics HOST:PORT: the metrics served over HTTP beside Modbus.
    bool metrics = false;
    std::string metricsHost = "127.0.0.1";
    std::string metricsPort = "9464";
    int verbosity = 0;  // 1: a line per connection opened and closed, 2: and request
};

constexpr int kMostClients = 1000;  // the descriptor limit is raised to fit, where allowed
constexpr int kMostIdleSeconds = 1'000'000;

// What the options given to serve ask for; on a mistake, false with what is wrong.
bool ParseServeOptions(const Given& given, ServeOptions* options, std::string* error);

struct Listener {
    int fd = -1;           // listening, nonblocking
    bool loopback = true;  // the address bound is a loopback one
    std::string address;   // as bound: 127.0.0.1:1502, [::1]:1502
};

// Looks the host up once and listens on an address of what it names: the very addresses that
// were checked (every one loopback, unless remote listening is allowed) are those bound, so a
// name that changes meanwhile cannot move the server. 0 with the listener, or the command's
// status (2: a host it may not or cannot listen on, 1: listening failed) with why.
int Listen(const ServeOptions& options, int backlog, Listener* listener, std::string* error);

// The same for any host and port; unguarded says what anyone reaching it could do, for the
// refusal of an address other than loopback without allowRemote.
int ListenOn(const std::string& host, const std::string& port, bool allowRemote,
             const std::string& unguarded, int backlog, Listener* listener, std::string* error);
// The lines -v and -vv write on standard error, each naming the client by its address. Logging
// is started once, before the first client; with a verbosity of 0 each call does nothing.
void StartServeLog(int verbosity);
void LogOpened(int fd);
void LogRefused(int fd, int maxClients);  // the server has as many clients as it may
void LogClosed(int fd);                   // before the descriptor is closed
// exception 0: answered.
void LogRequest(int fd, int unit, int function, int exception);

}  // namespace vlxsim::cli
