#pragma once
// Steering the backplane: fail, delay, heal, expire, reset and config, read from the words of a
// command line or of a scenario statement by one parser, and carried out by one executor.

#include <cstdint>
#include <string>

#include "vlxsim/cli/steer/Words.h"

namespace vlxsim::cli::steer {

enum class Verb { kFail, kDelay, kHeal, kExpire, kReset, kConfig };

struct Steering {
    Verb verb = Verb::kReset;
    int slot = 0;            // VLXSIM_ALL_SLOTS for "all"
    int op = -1;             // fail, delay: the operation (vlxsim_Op); fail without one: -1
    std::int64_t count = 1;  // fail, delay: how many calls (VLXSIM_EVERY_CALL: every one)
    std::int64_t ms = 0;     // delay: how much longer each call takes
    bool listed = false;     // config: a list of modules was given
    std::string modules;     // config: that list, as vlxsim_Configure takes it
};

// The command line gives a delay in bare milliseconds and words a refusal as its usage does; a
// scenario gives durations with their unit (250ms, 1.5s) and names the word it refuses.
enum class Dialect { kCommand, kScenario };

// Reads the words after the verb, which stands at verbColumn; throws a Refusal worded for the
// dialect. A scenario's caller checks that nothing follows; the command's words must all be
// taken.
Steering ParseSteering(Verb verb, int verbColumn, Cursor& cursor, Dialect dialect);

// Carries it out on the backplane: false when the library refused it (an expiry with no
// watchdog running, a list of modules it cannot read, ...).
bool Steer(const Steering& steering);

}  // namespace vlxsim::cli::steer
