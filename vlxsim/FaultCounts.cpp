// The faults still to come, read for tools that show them (`vlxsim metrics`).

#include <atomic>
#include <cstdint>

#include "vlxsim/Library.h"

using vlxsim::Backplane;
using vlxsim::Library;

extern "C" int vlxsim_ReadFaults(int32_t slot, int32_t counts[VLXSIM_OP_COUNT]) {
    if ((slot < 0 || slot >= VLXSIM_SLOTS) && slot != VLXSIM_ALL_SLOTS) {
        return 0;
    }
    if (counts == nullptr) {
        return 0;
    }
    Backplane& backplane = Library::Get().Plane();
    // Only the slot's own lock: the counts for every slot are taken from with atomic
    // operations, under no lock, and read the same way.
    Backplane::Lock lock(backplane, slot == VLXSIM_ALL_SLOTS ? 0 : slot);
    if (!lock) {
        return 0;
    }
    vlxsim::SharedState& state = lock.state();
    for (int op = 0; op < VLXSIM_OP_COUNT; ++op) {
        const std::int32_t count =
            slot == VLXSIM_ALL_SLOTS
                ? std::atomic_ref(state.failNextAnySlot[op]).load(std::memory_order_relaxed)
                : state.modules[slot].failNext[op];
        counts[op] = count > 0 ? count : 0;  // a damaged count is no fault to come
    }
    return 1;
}
