// A slot read for tools that must answer promptly (`vlxsim metrics`): it looks at the slot's
// lock only briefly, as the interrupt thread does, rather than wait the second a call waits.

#include <atomic>
#include <cstdint>

#include "vlxsim/HeldSlot.h"
#include "vlxsim/Library.h"
#include "vlxsim/Mappings.h"
#include "vlxsim/ModuleView.h"

using vlxsim::Backplane;
using vlxsim::Library;

namespace {

constexpr int kRead = 1, kHeld = 2;

void ReadSlot(Backplane& backplane, Backplane::Lock& lock, int slot, vlxsim_ModuleState* module,
              std::int32_t faults[VLXSIM_OP_COUNT]) {
    vlxsim::SharedState& state = lock.state();
    if (module != nullptr) {
        backplane.Settle(lock);
        *module = vlxsim::ViewOfModule(state.modules[slot], backplane.NowNs());
        module->callbackRegistered = Library::Get().Callbacks().Registered(slot) ? 1 : 0;
    }
    for (int op = 0; faults != nullptr && op < VLXSIM_OP_COUNT; ++op) {
        const std::int32_t count = state.modules[slot].failNext[op];
        faults[op] = count > 0 ? count : 0;  // a damaged count is no fault to come
    }
}

// The faults set for any slot are atomic words: any slot's lock keeps the file safe to read.
bool ReadAnySlotFaults(Backplane& backplane, std::int32_t faults[VLXSIM_OP_COUNT], bool* held) {
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        Backplane::Lock lock(backplane, slot, Backplane::Waiting::kBrief);
        if (!lock) {
            *held = *held || lock.Busy();
            continue;
        }
        for (int op = 0; op < VLXSIM_OP_COUNT; ++op) {
            const std::int32_t count =
                std::atomic_ref(lock.state().failNextAnySlot[op]).load(std::memory_order_relaxed);
            faults[op] = count > 0 ? count : 0;
        }
        return true;
    }
    return false;
}

}  // namespace

namespace {

int ReadNow(int32_t slot, vlxsim_ModuleState* module, int32_t faults[VLXSIM_OP_COUNT]) {
    Backplane& backplane = Library::Get().Plane();
    if (slot == VLXSIM_ALL_SLOTS && module == nullptr && faults != nullptr &&
        vlxsim::HeldSlot::Current() == nullptr) {
        bool held = false;
        return ReadAnySlotFaults(backplane, faults, &held) ? kRead : held ? kHeld : 0;
    }
    if (slot < 0 || slot >= VLXSIM_SLOTS || (module == nullptr && faults == nullptr)) {
        return 0;
    }
    if (Backplane::Lock* held = vlxsim::HeldSlot::Current()) {
        if (held->Slot() != slot) {
            return 0;  // work on one slot takes no other slot's lock
        }
        ReadSlot(backplane, *held, slot, module, faults);
        return kRead;
    }
    Backplane::Lock lock(backplane, slot, Backplane::Waiting::kBrief);
    if (!lock) {
        return lock.Busy() ? kHeld : 0;
    }
    ReadSlot(backplane, lock, slot, module, faults);
    return kRead;
}

}  // namespace

// What was read from zero pages, where a file cut under the look was, is not read.
extern "C" int vlxsim_ReadModuleNow(int32_t slot, vlxsim_ModuleState* module,
                                    int32_t faults[VLXSIM_OP_COUNT]) {
    const vlxsim::mappings::FaultWatch watch;
    const int read = ReadNow(slot, module, faults);
    return watch.Faulted() ? 0 : read;
}
