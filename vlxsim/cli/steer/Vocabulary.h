#pragma once
// The words the command and the scenario language share for what they steer: the operations by
// name, the slots, and the bounds of counts and delays. "all" is VLXSIM_ALL_SLOTS and "every
// call" VLXSIM_EVERY_CALL, the library's own.

#include <strings.h>

#include <cstdint>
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

}  // namespace vlxsim::cli::steer
