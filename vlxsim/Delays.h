#pragma once
// The slow-bus fault: a call takes longer, waiting once its slot's lock is let go, so that no
// other thread or process waits for the slot meanwhile.

#include <atomic>
#include <cstdint>

#include "vlxsim/SharedState.h"

namespace vlxsim {

constexpr std::int32_t kLongestDelayMs = VLXSIM_LONGEST_DELAY_MS;

// One call's share of a delay: its milliseconds when the delay applies to it, with the calls it
// has left taken down by one, atomically.
inline std::int64_t UseUpDelay(DelayFaults& delays, int op) {
    std::atomic_ref left(delays.callsLeft[op]);
    const std::int32_t ms = std::atomic_ref(delays.ms[op]).load(std::memory_order_relaxed);
    if (ms <= 0) {
        return 0;
    }
    if (left.load(std::memory_order_relaxed) == VLXSIM_EVERY_CALL) {
        return ms;
    }
    return UseUpOne(delays.callsLeft[op]) ? ms : 0;
}

// The milliseconds this call of the operation is to take longer. Under the slot's lock (any
// number that is not a slot: none, for opening and closing, which use only the delays for any
// slot, which are taken atomically).
inline std::int64_t TakeDelayMs(SharedState& state, int slot, int op) {
    if (op < 0 || op >= kOps) {
        return 0;
    }
    const bool slotted = slot >= 0 && slot < kSlots;
    // The common case, no delay set, costs two loads.
    if (std::atomic_ref(state.delaysAnySlot.ms[op]).load(std::memory_order_relaxed) == 0 &&
        (!slotted || state.modules[slot].delays.ms[op] == 0)) {
        return 0;
    }
    std::int64_t ms = UseUpDelay(state.delaysAnySlot, op);
    if (slotted) {
        ms += UseUpDelay(state.modules[slot].delays, op);
    }
    // A damaged file cannot make a call wait for ages.
    return ms > kLongestDelayMs ? kLongestDelayMs : ms;
}

// Under the slot's lock; the delays for any slot are set atomically, as calls take from them.
inline void SetDelay(DelayFaults& delays, int op, std::int32_t ms, std::int32_t count) {
    // The calls left first, so that a call between the two stores never sees the new
    // milliseconds with the old count.
    SetCount(delays.callsLeft[op], ms > 0 ? count : 0);
    SetCount(delays.ms[op], ms > 0 ? ms : 0);
}

inline void ClearDelays(DelayFaults& delays) {
    for (int op = 0; op < kOps; ++op) {
        SetDelay(delays, op, 0, 0);
    }
}

// Waits the delay with no lock held: on the manual clock, moves it on instead.
void WaitDelay(std::int64_t ms);
inline void SlowDown(std::int64_t ms) {
    if (ms > 0) {
        WaitDelay(ms);
    }
}

}  // namespace vlxsim
