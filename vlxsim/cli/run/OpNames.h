#pragma once
// An operation named as `vlxsim fail` names it: with or without its "vlx_" or "uart_" prefix, in
// any case.

#include <strings.h>

#include <string>

#include "vlxsim/vlxsim.h"

namespace vlxsim::cli::run {

inline int ParseOpName(const std::string& text) {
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

inline bool ConcernsNoSlot(int op) {
    return op == VLXSIM_OP_UART_OPEN || op == VLXSIM_OP_UART_CLOSE;
}

}  // namespace vlxsim::cli::run
