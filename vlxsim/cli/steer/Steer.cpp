// The one executor of fail, delay, heal, expire, reset and config, for the command and for the
// scenarios alike.

#include "vlxsim/cli/steer/Steering.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli::steer {

bool Steer(const Steering& steering) {
    const auto slot = static_cast<std::int32_t>(steering.slot);
    const auto count = static_cast<std::int32_t>(steering.count);
    switch (steering.verb) {
        case Verb::kFail:
            return steering.op < 0 ? vlxsim_FailSlot(slot) != 0
                                   : vlxsim_FailNext(slot, steering.op, count) != 0;
        case Verb::kDelay:
            return vlxsim_DelayNext(slot, steering.op, static_cast<std::int32_t>(steering.ms),
                                    count) != 0;
        case Verb::kHeal:
            return vlxsim_Heal(slot) != 0;
        case Verb::kExpire:
            return vlxsim_ExpireNow(slot) != 0;
        case Verb::kReset:
            vlxsim_Reset();
            return true;
        case Verb::kConfig:
            break;
    }
    return vlxsim_Configure(steering.modules.c_str()) != 0;
}

}  // namespace vlxsim::cli::steer
