#pragma once
// Where `vlxsim serve` keeps each thing it serves: the library's built-in `vlxsim` profile, the
// map its Modbus backend reads as a client, so that the two are one. The server's holding
// registers are the ones below, each at the address the profile gives it.

#include <array>
#include <string>

#include "vlxsim/cli/Verbs.h"

namespace vlxsim::cli {

enum HoldingRegister {
    kOutputsLow,
    kOutputsHigh,
    kSafeValueLow,
    kSafeValueHigh,
    kArmingTimeout,  // kept by the server, per slot, for the next arming
    kWatchdog,
    kRefresh,
    kStatusWord,
    kTimeLeft,
    kRefreshMargin,
    kInterrupt,
    kChannels,
    kExpiries,
    kRefreshes,
    kHoldingRegisters
};

constexpr bool IsReadOnlyRegister(HoldingRegister held) {
    return held == kStatusWord || held == kTimeLeft || held == kRefreshMargin ||
           held == kChannels || held == kExpiries || held == kRefreshes;
}

constexpr int kStatusInputs = 4;  // enabled, timeout, interrupt enabled, safe outputs

struct ServedMap {
    int firstUnit = 1;                                    // slot 0; slot N is unit firstUnit + N
    std::array<int, kHoldingRegisters> address{};         // of each register
    std::array<HoldingRegister, kHoldingRegisters> at{};  // the register at each address
    std::string unusable;  // why the profile cannot be served; empty when it can
};

// Read from the library once. It can be served when it has the slots' units, counts the
// timeout in seconds, keeps each module's channel count in a register, and puts each register
// at an address of its own, 0 to kHoldingRegisters - 1, so that a range of them reads as one.
const ServedMap& Served();
inline int AddressOf(HoldingRegister held) {
    return Served().address[held];
}

// The map as `vlxsim serve --help` describes it.
std::string ServedMapHelp();

// `vlxsim serve`, once the map is known to be one it can serve.
Outcome ServeTheMap(const Given& given);

}  // namespace vlxsim::cli
