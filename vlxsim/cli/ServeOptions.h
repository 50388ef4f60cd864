#pragma once
// The options of `vlxsim serve` and the check that keeps it on loopback unless told otherwise.

#include <string>

#include "vlxsim/cli/Commands.h"

namespace vlxsim::cli {

struct ServeOptions {
    std::string host = "127.0.0.1";
    std::string port = "1502";  // 0: one the system picks, printed when listening
    bool allowRemote = false;
    bool readOnly = false;
    int maxClients = 32;
    int idleTimeoutSeconds = 60;  // 0: never
};

constexpr int kMostClients = 1000;  // the descriptor limit is raised to fit, where allowed
constexpr int kMostIdleSeconds = 1'000'000;

// Reads serve's arguments; on a mistake, false with what is wrong.
bool ParseServeOptions(const Arguments& args, ServeOptions* options, std::string* error);

// Whether every address the host names for listening is a loopback one; false with why when
// the host names none.
bool ListensOnLoopbackOnly(const ServeOptions& options, bool* loopbackOnly, std::string* error);

}  // namespace vlxsim::cli
