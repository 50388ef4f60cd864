#include "vlxsim/cli/steer/SteerCommands.h"

#include <cstdio>
#include <string>
#include <vector>

#include "vlxsim/cli/steer/Steering.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {

const char kDelayHelp[] =
    "usage: vlxsim delay SLOT|all OP MS [COUNT]\n"
    "A slow bus: the next COUNT calls of the operation on the slot (all: on any slot)\n"
    "take MS milliseconds longer (every call without COUNT) until vlxsim heal. The\n"
    "calls wait with the slot free for others. MS is at most 3600000; 0 ends the\n"
    "delay. OP is named as for vlxsim fail.\n";

namespace {

using SteerVerb = steer::Verb;

std::string CurrentModules() {
    std::string modules;
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        vlxsim_ModuleState module{};
        vlxsim_ReadModule(slot, &module);
        if (module.present) {
            if (!modules.empty()) {
                modules += ',';
            }
            modules.append(std::to_string(slot))
                .append(":")
                .append(std::to_string(module.channels));
        }
    }
    return modules;
}

// What the command says of what the executor did.
Outcome Said(const steer::Steering& steering, bool done) {
    if (done) {
        return {0};
    }
    switch (steering.verb) {
        case SteerVerb::kExpire:
            return Error(1, "slot " + std::to_string(steering.slot) + " has no running watchdog");
        case SteerVerb::kDelay:
            return Error(1, "the backplane refused the delay");
        case SteerVerb::kConfig:
            return {1};  // the list was read: the backplane refused it, and the library said so
        default:
            return {0};  // as a fault or a heal always was
    }
}

}  // namespace

Outcome SteerCommand(SteerVerb verb, const Arguments& args) {
    const std::vector<steer::Token> words = steer::ArgumentWords(args);
    steer::Cursor cursor(words, static_cast<int>(args.size()) + 1);
    steer::Steering steering;
    try {
        steering = steer::ParseSteering(verb, 0, cursor, steer::Dialect::kCommand);
    } catch (const steer::Refusal& refusal) {
        return Error(2, refusal.what);
    }
    // The list is read before the backplane is made, so that a bad one leaves nothing behind.
    char reason[1024];
    if (steering.listed && !vlxsim_CheckModules(steering.modules.c_str(), reason, sizeof reason)) {
        std::fprintf(stderr, "vlxsim: config: %s\n", reason);  // escaped by the library
        return {2};
    }
    if (!BackplaneReady()) {
        return {1};
    }
    if (verb == SteerVerb::kConfig && !steering.listed) {
        std::printf("%s\n", CurrentModules().c_str());
        return {0};
    }
    return Said(steering, steer::Steer(steering));
}

}  // namespace vlxsim::cli
