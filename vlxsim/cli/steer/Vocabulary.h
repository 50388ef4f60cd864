#pragma once
// The words the commands, the scenario language, the table, the metrics and the exporter share:
// the operations by name, the slots, the bounds of counts and delays, the watchdog's states,
// the status bits, a mask in hexadecimal and the near-miss rule. "all" is VLXSIM_ALL_SLOTS and
// "every call" VLXSIM_EVERY_CALL, the library's own.

#include <strings.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "vlxsim/Decimal.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli::steer {

// The most calls a fault or a delay counts down.
constexpr std::int64_t kMostCalls = 1'000'000'000;
// The longest delay of a call, as the library takes it.
constexpr std::int64_t kLongestDelayMs = VLXSIM_LONGEST_DELAY_MS;

// An operation by its name, with or without its "vlx_" or "uart_" prefix, in any case; -1 for
// none.
inline int ParseOp(const std::string& text) {
    for (int op = 0; op < VLXSIM_OP_COUNT; ++op) {
        const std::string name = vlxsim_OpName(op);
        const std::string bare = name.substr(name.find('_') + 1);
        if (strcasecmp(text.c_str(), name.c_str()) == 0 ||
            strcasecmp(text.c_str(), bare.c_str()) == 0) {
            return op;
        }
    }
    return -1;
}

// Opening and closing a connection: their faults and delays are set for all slots only.
inline bool ConcernsNoSlot(int op) {
    return op == VLXSIM_OP_UART_OPEN || op == VLXSIM_OP_UART_CLOSE;
}

inline std::optional<int> ParseSlot(const std::string& text) {
    const std::optional<std::int64_t> slot = ParseDecimal(text, 0, VLXSIM_SLOTS - 1);
    if (!slot) {
        return std::nullopt;
    }
    return static_cast<int>(*slot);
}

struct WatchdogState {
    std::int32_t state;
    const char* name;
};

inline constexpr WatchdogState kWatchdogStates[] = {
    {VLXSIM_WDT_OFF, "off"},
    {VLXSIM_WDT_RUNNING, "running"},
    {VLXSIM_WDT_EXPIRED, "expired"},
};

// A state the library never gives reads as off.
inline const char* WatchdogStateName(std::int64_t state) {
    for (const WatchdogState& known : kWatchdogStates) {
        if (known.state == state) {
            return known.name;
        }
    }
    return "off";
}

inline std::optional<std::int32_t> ParseWatchdogState(const std::string& text) {
    for (const WatchdogState& known : kWatchdogStates) {
        if (text == known.name) {
            return known.state;
        }
    }
    return std::nullopt;
}

struct StatusBit {
    std::uint32_t bit;
    const char* name;       // as in vlxsim.h
    const char* shortName;  // for the narrow table, the run's report and its scenarios
    const char* jsonName;
};

inline constexpr StatusBit kStatusBits[] = {
    {VLXSIM_STATUS_ENABLED, "ENABLED", "EN", "enabled"},
    {VLXSIM_STATUS_TIMEOUT, "TIMEOUT", "TO", "timeout"},
    {VLXSIM_STATUS_INT_ENABLED, "INT_ENABLED", "INT", "interruptEnabled"},
    {VLXSIM_STATUS_SAFE_OUTPUTS, "SAFE_OUTPUTS", "SAFE", "safeOutputs"},
};

// The names of the bits set in `status`, comma separated; "" for none.
inline std::string StatusBitNames(std::uint32_t status, bool fullNames) {
    std::string names;
    for (const StatusBit& bit : kStatusBits) {
        if (status & bit.bit) {
            names += names.empty() ? "" : ",";
            names += fullNames ? bit.name : bit.shortName;
        }
    }
    return names;
}

// A mask as the table, the run's report and the exporter write it: 0x0000abcd.
inline std::string Hex(std::uint32_t mask) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIx32, mask);
    return text;
}

// A refresh with less than a quarter of the timeout left is a near miss.
template <class Ms>
constexpr Ms NearMissBelowMs(Ms timeoutMs) {
    return timeoutMs / 4;
}

template <class Ms>
constexpr bool NearMiss(Ms leftMs, Ms timeoutMs) {
    return leftMs < NearMissBelowMs(timeoutMs);
}

}  // namespace vlxsim::cli::steer
