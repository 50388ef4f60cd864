#pragma once
// A Modbus/TCP device as VLXSDK_TARGET names it:
//   modbus://HOST[:PORT][?profile=NAME|FILE][&timeout=MS][&poll=MS]
// HOST is a name, an IPv4 address or an IPv6 address in brackets.

#include <string>

#include "vlxsim/modbus/Profile.h"

namespace vlxsim::modbus {

constexpr int kDefaultPort = 1502;
constexpr int kDefaultTimeoutMs = 500;
constexpr int kDefaultPollMs = 20;

struct Target {
    std::string host;  // without brackets
    int port = kDefaultPort;
    Profile profile;
    int timeoutMs = kDefaultTimeoutMs;  // the most any call waits for the device
    int pollMs = kDefaultPollMs;        // how often a slot's interrupt is looked for

    // "modbus://127.0.0.1:1502 (profile vlxsim, timeout 500 ms, poll 20 ms)"
    std::string Describe() const;
};

// False, with what is wrong in one line, when the text names no device that can be used
// (a profile file that cannot be read or is wrong included).
bool ParseTarget(const std::string& text, Target* target, std::string* reason);

}  // namespace vlxsim::modbus
