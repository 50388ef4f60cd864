#pragma once
// The slow-bus delays set on the backplane, for vlxsim status: a line each under the table, and
// an array in its JSON.

#include <string>

namespace vlxsim::cli {

// "delay: slot 0 vlx_RefreshModuleWDT +600 ms, every call\n" for each delay set; "" for none.
std::string DelayLines();
// [{"slot": 0, "op": "vlx_RefreshModuleWDT", "ms": 600, "callsLeft": null}, ...]: slot null for
// any slot, callsLeft null for every call.
std::string DelaysJson();

}  // namespace vlxsim::cli
