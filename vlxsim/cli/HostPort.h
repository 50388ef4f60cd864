#pragma once
// An address to listen on as the commands that serve take it, `serve --listen` and `--metrics`
// and `metrics --listen`.

#include <string>

namespace vlxsim::cli {

// HOST:PORT, [IPV6]:PORT; the port decimal digits from 0 to 65535. False when it is not.
bool ParseHostPort(const std::string& text, std::string* host, std::string* port);

}  // namespace vlxsim::cli
