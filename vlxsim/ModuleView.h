#pragma once
// A module's record as the control interface shows it (vlxsim_ModuleState), read under the
// slot's lock once its expiries are settled.

#include <cstdint>

#include "vlxsim/ChannelMask.h"
#include "vlxsim/SharedState.h"
#include "vlxsim/Watchdog.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim {

// All but callbackRegistered, which is this process's and not the record's.
inline vlxsim_ModuleState ViewOfModule(const ModuleRecord& module, std::int64_t nowNs) {
    vlxsim_ModuleState state{};
    if (!watchdog::Sound(module)) {
        state.damaged = 1;  // shown as such, and used by no call until reset or configured
    } else if (module.present) {
        const bool running = module.wdtState == VLXSIM_WDT_RUNNING;
        state.present = 1;
        state.channels = module.channels;
        state.outputs = module.outputs & ChannelMask(module.channels);
        state.safeValue = module.safeValue & ChannelMask(module.channels);
        state.wdtState = module.wdtState;
        state.timeoutSeconds = module.timeoutSeconds;
        state.timeLeftMs = watchdog::TimeLeftNs(module, nowNs) / 1'000'000;
        state.deadlineNs = running ? watchdog::Deadline(module, nowNs) : 0;
        state.leastMarginMs = module.leastMarginNs < 0 ? -1 : module.leastMarginNs / 1'000'000;
        state.status = watchdog::StatusWord(module);
        state.interruptEnabled = module.interruptEnabled != 0;
        state.failing = module.failing != 0;
        state.interrupts = module.interrupts;
        state.refreshes = module.refreshes;
        state.expiries = module.expiries;
    }
    return state;
}

}  // namespace vlxsim
