/*
 * Carries out the state changes of one module record and logs them as events. The caller passes
 * the time in, since no function here reads the clock; RunOutIfDue turns a passed deadline into
 * Expire, and Deadline is the one place that decides when that is. State, deadline and latch live
 * in the record alone, so a change made through one process is what the next one finds.
 */
#include "vlxsim/Watchdog.h"

#include <algorithm>
#include <climits>

#include "vlxsim/ChannelMask.h"
#include "vlxsim/EventRing.h"

// The status word's bits, by the names of both headers: a program of the controller's SDK and a
// tool of the control interface read the same word.
static_assert(VLXSIM_STATUS_ENABLED == VLX_WDT_STATUS_ENABLED);
static_assert(VLXSIM_STATUS_TIMEOUT == VLX_WDT_STATUS_TIMEOUT);
static_assert(VLXSIM_STATUS_INT_ENABLED == VLX_WDT_STATUS_INT_ENABLED);
static_assert(VLXSIM_STATUS_SAFE_OUTPUTS == VLX_WDT_STATUS_SAFE_OUTPUTS);

namespace vlxsim::watchdog {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

std::int64_t TimeoutNs(const ModuleRecord& module) {
    // The product is 64-bit: even INT32_MAX seconds is about 2.1e18 ns, below the limit of 9.2e18.
    return module.timeoutSeconds * kNsPerSecond;  // positive in a sound running record
}

}  // namespace

bool Sound(const ModuleRecord& module) {
    // An empty slot is sound whatever its other fields hold.
    if (module.present == 0) {
        return true;
    }
    return module.present == 1 && module.channels >= 1 && module.channels <= kMaxChannels &&
           module.wdtState >= VLXSIM_WDT_OFF && module.wdtState <= VLXSIM_WDT_EXPIRED &&
           (module.wdtState != VLXSIM_WDT_RUNNING || module.timeoutSeconds > 0);
}

void PowerOn(ModuleRecord& module, bool present, int channels) {
    // A watchdog on is turned off by it: said, so that a recording does not draw it running on.
    if (module.wdtState == VLXSIM_WDT_RUNNING || module.wdtState == VLXSIM_WDT_EXPIRED) {
        events::Disarmed(module);
    }
    // Logged before the wipe below, which loses the old outputs along with the counters, faults
    // and delays.
    events::OutputsChange(module, module.outputs, 0, VLXSIM_CAUSE_RESET);
    module = ModuleRecord{};
    module.present = present ? 1 : 0;
    module.channels = present ? channels : 0;
    module.wdtState = VLXSIM_WDT_OFF;
    // Zero would pass for a real margin of 0 ns, which no later refresh could undercut.
    module.leastMarginNs = -1;
}

void Arm(ModuleRecord& module, std::int32_t timeoutSeconds, std::int64_t now) {
    module.wdtState = VLXSIM_WDT_RUNNING;
    module.timeoutSeconds = timeoutSeconds;
    // TimeoutNs reads timeoutSeconds from the record, so it must be stored first; it must be above
    // 0, or Deadline finds none.
    module.deadlineNs = now + TimeoutNs(module);
    module.leastMarginNs = -1;
    module.timeoutLatched = 0;
    events::Armed(module, now);
}

void TurnOff(ModuleRecord& module) {
    if (module.wdtState != VLXSIM_WDT_OFF) {
        events::Disarmed(module);
    }
    module.wdtState = VLXSIM_WDT_OFF;
}

bool Refresh(ModuleRecord& module, std::int64_t now) {
    if (module.wdtState != VLXSIM_WDT_RUNNING) {
        return false;  // nothing to keep alive: off, or already run out
    }
    // Measured before the deadline moves. With 5 s armed at 100 s, a refresh at 103 s leaves a
    // margin of 2 s and a deadline of 108 s; one at 104 s has 4 s left and keeps the 2. A refresh
    // past the deadline counts as 0 left and still restarts the countdown, so RunOutIfDue has to
    // come first.
    const std::int64_t left = TimeLeftNs(module, now);
    if (module.leastMarginNs < 0 || left < module.leastMarginNs) {
        module.leastMarginNs = left;
    }
    module.deadlineNs = now + TimeoutNs(module);
    ++module.refreshes;
    events::Refreshed(module, left, now);
    return true;
}

bool Expire(ModuleRecord& module) {
    if (module.wdtState != VLXSIM_WDT_RUNNING) {
        return false;
    }
    module.wdtState = VLXSIM_WDT_EXPIRED;
    module.timeoutLatched = 1;
    const std::uint32_t before = module.outputs;
    // Masked again although WriteSafeValue did so: the shared record may have changed since.
    module.outputs = module.safeValue & ChannelMask(module.channels);
    events::Expired(module);
    events::OutputsChange(module, before, module.outputs, VLXSIM_CAUSE_EXPIRY);
    ++module.expiries;
    if (module.interruptEnabled) {
        ++module.interrupts;
    }
    return true;
}

bool RunOutIfDue(ModuleRecord& module, std::int64_t now) {
    return module.present && module.wdtState == VLXSIM_WDT_RUNNING &&
           now >= Deadline(module, now) && Expire(module);
}

bool WriteOutputs(ModuleRecord& module, std::uint32_t value) {
    if (module.wdtState == VLXSIM_WDT_EXPIRED) {
        return false;  // held at the safe value until re-armed or turned off
    }
    const std::uint32_t before = module.outputs;
    module.outputs = value & ChannelMask(module.channels);
    events::OutputsChange(module, before, module.outputs, VLXSIM_CAUSE_WRITE);
    return true;
}

void WriteSafeValue(ModuleRecord& module, std::uint32_t value) {
    // Only stored: outputs already held in EXPIRED keep the earlier safe value.
    module.safeValue = value & ChannelMask(module.channels);
}

void SetInterrupt(ModuleRecord& module, bool on) {
    module.interruptEnabled = on ? 1 : 0;
}

std::int64_t Deadline(const ModuleRecord& module, std::int64_t now) {
    if (module.wdtState != VLXSIM_WDT_RUNNING || module.timeoutSeconds <= 0) {
        return INT64_MAX;
    }
    // A damaged deadline is capped: 900 s stored, with a 5 s timeout at 100 s, reads as 105 s.
    return std::min(module.deadlineNs, now + TimeoutNs(module));
}

std::int64_t TimeLeftNs(const ModuleRecord& module, std::int64_t now) {
    const std::int64_t deadline = Deadline(module, now);
    return deadline == INT64_MAX || deadline <= now ? 0 : deadline - now;
}

std::uint32_t StatusWord(const ModuleRecord& module) {
    std::uint32_t status = 0;
    if (module.wdtState != VLXSIM_WDT_OFF) {
        status |= VLXSIM_STATUS_ENABLED;
    }
    // Taken from the latch, not the state: after an expiry and TurnOff, this bit remains while
    // ENABLED and SAFE_OUTPUTS go.
    if (module.timeoutLatched) {
        status |= VLXSIM_STATUS_TIMEOUT;
    }
    if (module.interruptEnabled) {
        status |= VLXSIM_STATUS_INT_ENABLED;
    }
    if (module.wdtState == VLXSIM_WDT_EXPIRED) {
        status |= VLXSIM_STATUS_SAFE_OUTPUTS;
    }
    return status;
}

}  // namespace vlxsim::watchdog
