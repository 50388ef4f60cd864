// vlxsim_WithSlot: a caller's work on one slot, under the slot's lock taken once.

#include "vlxsim/Delays.h"
#include "vlxsim/HeldSlot.h"
#include "vlxsim/Library.h"
#include "vlxsim/ModuleView.h"
#include "vlxsim/TargetChoice.h"

namespace {

constexpr int kDone = 1;
constexpr int kHeld = 2;  // vlxsim_WithSlotNow: the slot was held, work not called

int WithSlot(int32_t slot, vlxsim_SlotWork work, void* context,
             vlxsim::Backplane::Waiting waiting) {
    using vlxsim::Library;
    if (slot < 0 || slot >= VLXSIM_SLOTS || work == nullptr ||
        vlxsim::HeldSlot::Current() != nullptr) {
        return 0;
    }
    Library& library = Library::Get();
    // Work meant for the backplane must not reach a device.
    if (&vlxsim::ChosenBackend() != &library.Local()) {
        return 0;
    }
    // Asked before the lock is taken, as vlxsim_ReadModule asks it after: the callbacks have
    // locks of their own, never to be waited for under a slot's.
    const bool callbackRegistered = library.Callbacks().Registered(slot);
    vlxsim::Backplane& backplane = library.Plane();
    {
        vlxsim::Backplane::Lock lock(backplane, slot, waiting);
        if (!lock) {
            return lock.Busy() && waiting == vlxsim::Backplane::Waiting::kAtOnce ? kHeld : 0;
        }
        backplane.Settle(lock);
        vlxsim_ModuleState module =
            vlxsim::ViewOfModule(lock.state().modules[slot], backplane.NowNs());
        module.callbackRegistered = callbackRegistered ? 1 : 0;
        vlxsim::HeldSlot held(lock);
        work(context, &module);
    }
    // The slow-bus delays of the work's calls that the work did not take, once no other call
    // waits for the slot.
    vlxsim::SlowDown(vlxsim::HeldSlot::TakeOwedDelay());
    return kDone;
}

}  // namespace

extern "C" int vlxsim_WithSlot(int32_t slot, vlxsim_SlotWork work, void* context) {
    return WithSlot(slot, work, context, vlxsim::Backplane::Waiting::kBounded);
}

extern "C" int vlxsim_WithSlotNow(int32_t slot, vlxsim_SlotWork work, void* context) {
    return WithSlot(slot, work, context, vlxsim::Backplane::Waiting::kAtOnce);
}

extern "C" int64_t vlxsim_TakeOwedDelay(void) {
    return vlxsim::HeldSlot::Current() != nullptr ? vlxsim::HeldSlot::TakeOwedDelay() : 0;
}
