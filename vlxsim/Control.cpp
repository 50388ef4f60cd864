// The simulation's own control interface.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vlxsim/BackplaneFile.h"
#include "vlxsim/ChannelMask.h"
#include "vlxsim/Delays.h"
#include "vlxsim/EventRing.h"
#include "vlxsim/HeldSlot.h"
#include "vlxsim/Library.h"
#include "vlxsim/Mappings.h"
#include "vlxsim/ModuleView.h"
#include "vlxsim/TargetChoice.h"
#include "vlxsim/Watchdog.h"

using vlxsim::Backplane;
using vlxsim::Library;
using vlxsim::ModuleLayout;
using vlxsim::ModuleRecord;
namespace watchdog = vlxsim::watchdog;

namespace {

// Guards the indexing of state.modules[slot]. The entry points that also take VLXSIM_ALL_SLOTS
// test for it beside this check.
bool ValidSlot(std::int32_t slot) {
    return slot >= 0 && slot < vlxsim::kSlots;
}

// Makes a change under the slot's lock (VLXSIM_ALL_SLOTS: every slot's) after recording what
// expired there by now, and has every interrupt thread look again. False when the backplane
// cannot be used.
template <class Change>
bool ChangeBackplane(std::int32_t slot, Change change) {
    // Made before the backplane is touched, so that it covers the locking, the settling and the
    // change alike.
    const vlxsim::mappings::FaultWatch watch;
    Backplane& backplane = Library::Get().Plane();
    {
        // The inner block lets the lock go before the watch is asked for its verdict.
        Backplane::Lock lock(backplane, slot);
        if (!lock) {
            return false;
        }
        backplane.Settle(lock);
        // The change is handed the whole state even when one slot's lock is held, so it must keep
        // to that slot's record; the any-slot counts are changed under VLXSIM_ALL_SLOTS.
        change(lock.state());
        lock.Changed();
    }
    return !watch.Faulted();  // a file cut under the change lost it
}

// Opening and closing connections take from these counts under no lock.
void ClearAnySlotFaults(vlxsim::SharedState& state) {
    for (std::int32_t& count : state.failNextAnySlot) {
        vlxsim::SetCount(count, 0);
    }
    vlxsim::ClearDelays(state.delaysAnySlot);
}

// Work under vlxsim_WithSlot holds a slot's lock: changing which backplane or target is used,
// or waiting for callbacks, would wait for that lock.
bool InsideSlotWork() {
    return vlxsim::HeldSlot::Current() != nullptr;
}

// vlxsim_FailNext and vlxsim_DelayNext use this to refuse a single slot for these two operations.
bool IsConnectionOp(std::int32_t op) {
    return op == VLXSIM_OP_UART_OPEN || op == VLXSIM_OP_UART_CLOSE;
}

}  // namespace

extern "C" {

// The list is parsed before anything is switched, so a bad one leaves the target and the backplane
// as they were. A null list is passed on to ParseModules here, whereas vlxsim_Configure refuses
// it.
int vlxsim_UsePrivateBackplane(const char* modules) {
    if (InsideSlotWork()) {
        return 0;
    }
    ModuleLayout layout{};
    std::string reason;
    if (!vlxsim::ParseModules(modules, &layout, &reason)) {
        std::fprintf(stderr, "vlxsim: modules: %s\n", reason.c_str());
        return 0;
    }
    vlxsim::UseTarget("local", "");
    Library::Get().UsePrivate(layout);
    return 1;
}

// Lays out the backplane already in use instead of switching to another. Null is tested before
// ParseModules is reached, and 0 also comes back when the change could not be made under every
// slot's lock.
int vlxsim_Configure(const char* modules) {
    ModuleLayout layout{};
    std::string reason;
    if (modules == nullptr || !vlxsim::ParseModules(modules, &layout, &reason)) {
        std::fprintf(stderr, "vlxsim: modules: %s\n",
                     modules == nullptr ? "none given" : reason.c_str());
        return 0;
    }
    return ChangeBackplane(VLXSIM_ALL_SLOTS,
                           [&](vlxsim::SharedState& state) {
                               // Called from inside the change, so neither a refused list nor a
                               // lock that was not obtained gets this far.
                               vlxsim::events::Steered(VLXSIM_EVENT_CONFIG, VLXSIM_ALL_SLOTS);
                               vlxsim::ApplyLayout(state, layout);
                           })
               ? 1
               : 0;
}

// A trial parse: the layout is thrown away and no backplane is touched. The reason is written only
// on failure, cut to fit the size and always terminated; a caller that wants only the verdict may
// pass null.
int vlxsim_CheckModules(const char* modules, char* reason, int32_t size) {
    ModuleLayout layout{};
    std::string why;
    if (modules != nullptr && vlxsim::ParseModules(modules, &layout, &why)) {
        return 1;
    }
    // The size must be tested before the cast: a negative one would become a huge std::size_t and
    // let snprintf write past the buffer.
    if (reason != nullptr && size > 0) {
        std::snprintf(reason, static_cast<std::size_t>(size), "%s",
                      modules == nullptr ? "none given" : why.c_str());
    }
    return 0;
}

// Sets a flag, not a count, so no number of calls is given here; vlxsim_Heal clears it.
int vlxsim_FailSlot(int32_t slot) {
    if (!ValidSlot(slot)) {
        return 0;
    }
    return ChangeBackplane(slot,
                           [&](vlxsim::SharedState& state) {
                               vlxsim::events::Steered(VLXSIM_EVENT_FAULT, slot);
                               state.modules[slot].failing = 1;
                           })
               ? 1
               : 0;
}

// The count replaces what was left, it does not add to it: 3 followed by 1 leaves 1, and 0 cancels
// the fault. The range check on op also keeps it inside the failNext arrays.
int vlxsim_FailNext(int32_t slot, int32_t op, int32_t count) {
    // Opening and closing a connection concern no slot: their faults are for every slot only.
    if ((!ValidSlot(slot) && slot != VLXSIM_ALL_SLOTS) || op < 0 || op >= VLXSIM_OP_COUNT ||
        count < 0 || (IsConnectionOp(op) && slot != VLXSIM_ALL_SLOTS)) {
        return 0;
    }
    return ChangeBackplane(slot,
                           [&](vlxsim::SharedState& state) {
                               vlxsim::events::Steered(VLXSIM_EVENT_FAULT, slot);
                               if (slot == VLXSIM_ALL_SLOTS) {
                                   // Goes through SetCount because a connection being opened or
                                   // closed may take from this count without the lock; the slot's
                                   // own count below is a plain store under its lock.
                                   vlxsim::SetCount(state.failNextAnySlot[op], count);
                               } else {
                                   state.modules[slot].failNext[op] = count;
                               }
                           })
               ? 1
               : 0;
}

// VLXSIM_EVERY_CALL is the one negative count let through. A time of 0 ms is accepted too, and
// vlxsim_ReadDelay then reports it as no delay.
int vlxsim_DelayNext(int32_t slot, int32_t op, int32_t ms, int32_t count) {
    if ((!ValidSlot(slot) && slot != VLXSIM_ALL_SLOTS) || op < 0 || op >= VLXSIM_OP_COUNT ||
        ms < 0 || ms > vlxsim::kLongestDelayMs || (count < 0 && count != VLXSIM_EVERY_CALL) ||
        (IsConnectionOp(op) && slot != VLXSIM_ALL_SLOTS)) {
        return 0;
    }
    return ChangeBackplane(slot,
                           [&](vlxsim::SharedState& state) {
                               vlxsim::events::DelaySet(slot, op, ms, count);
                               vlxsim::SetDelay(slot == VLXSIM_ALL_SLOTS
                                                    ? state.delaysAnySlot
                                                    : state.modules[slot].delays,
                                                op, ms, count);
                           })
               ? 1
               : 0;
}

// Returns 1 with both outputs 0 when no delay is set, so 0 means only bad arguments or a lock that
// was not obtained; the outputs are then left untouched.
int vlxsim_ReadDelay(int32_t slot, int32_t op, int32_t* ms, int32_t* callsLeft) {
    if ((!ValidSlot(slot) && slot != VLXSIM_ALL_SLOTS) || op < 0 || op >= VLXSIM_OP_COUNT ||
        ms == nullptr || callsLeft == nullptr) {
        return 0;
    }
    Backplane::Lock lock(Library::Get().Plane(), slot);
    if (!lock) {
        return 0;
    }
    vlxsim::DelayFaults& delays =
        slot == VLXSIM_ALL_SLOTS ? lock.state().delaysAnySlot : lock.state().modules[slot].delays;
    // Loaded atomically since the slot locks do not keep out connections being opened or closed.
    // Each value is read whole, but the two are not read as a pair.
    const std::int32_t setMs = std::atomic_ref(delays.ms[op]).load(std::memory_order_relaxed);
    // With a time still set but 0 calls left, the check below fails and both outputs become 0, so
    // a used-up delay looks the same as none.
    const std::int32_t left = std::atomic_ref(delays.callsLeft[op]).load(std::memory_order_relaxed);
    // Nothing in the file is trusted: a delay that could not have been set reads as none.
    const bool sound =
        setMs > 0 && setMs <= vlxsim::kLongestDelayMs && (left > 0 || left == VLXSIM_EVERY_CALL);
    *ms = sound ? setMs : 0;
    *callsLeft = sound ? left : 0;
    return 1;
}

// Takes a single slot only. As with vlxsim_FailNext, a new count replaces the old one and 0
// cancels it.
int vlxsim_ReadsWithoutValueNext(int32_t slot, int32_t count) {
    if (!ValidSlot(slot) || count < 0) {
        return 0;
    }
    return ChangeBackplane(slot,
                           [&](vlxsim::SharedState& state) {
                               vlxsim::events::Steered(VLXSIM_EVENT_FAULT, slot);
                               state.modules[slot].readsWithoutValue = count;
                           })
               ? 1
               : 0;
}

// Clears the injected faults and nothing else in the module's record; vlxsim_Reset is the call
// that powers modules on anew.
int vlxsim_Heal(int32_t slot) {
    if (!ValidSlot(slot) && slot != VLXSIM_ALL_SLOTS) {
        return 0;
    }
    return ChangeBackplane(slot,
                           [&](vlxsim::SharedState& state) {
                               vlxsim::events::Steered(VLXSIM_EVENT_HEAL, slot);
                               // One loop serves both cases; for a single slot the test inside
                               // keeps it to the record whose lock is held.
                               for (int s = 0; s < vlxsim::kSlots; ++s) {
                                   if (slot == VLXSIM_ALL_SLOTS || s == slot) {
                                       state.modules[s].failing = 0;
                                       state.modules[s].readsWithoutValue = 0;
                                       std::memset(state.modules[s].failNext, 0,
                                                   sizeof state.modules[s].failNext);
                                       vlxsim::ClearDelays(state.modules[s].delays);
                                   }
                               }
                               // Healing one slot leaves the any-slot faults in place, so a call
                               // on that slot can still meet one of them.
                               if (slot == VLXSIM_ALL_SLOTS) {
                                   ClearAnySlotFaults(state);
                               }
                           })
               ? 1
               : 0;
}

// Gives 1 only when Expire reports an expiry. If the lock is not obtained the change never runs,
// and the result stays 0.
int vlxsim_ExpireNow(int32_t slot) {
    if (!ValidSlot(slot)) {
        return 0;
    }
    int expired = 0;
    ChangeBackplane(slot, [&](vlxsim::SharedState& state) {
        ModuleRecord& module = state.modules[slot];
        // The order matters: an empty slot or a damaged record is ruled out before Expire works on
        // it.
        if (module.present && watchdog::Sound(module) && watchdog::Expire(module)) {
            expired = 1;
        }
    });
    return expired;
}

// Keeps the layout: each sound module is powered on again with the channels it had. Nothing is
// returned, so a caller is not told when the backplane could not be changed.
void vlxsim_Reset(void) {
    ChangeBackplane(VLXSIM_ALL_SLOTS, [](vlxsim::SharedState& state) {
        vlxsim::events::Steered(VLXSIM_EVENT_RESET, VLXSIM_ALL_SLOTS);
        ClearAnySlotFaults(state);
        for (ModuleRecord& module : state.modules) {
            // The counts are kept, so that no old interrupt fires; a damaged record becomes an
            // empty slot.
            const std::uint64_t interrupts = module.interrupts;
            const std::uint64_t refreshes = module.refreshes;
            const std::uint64_t expiries = module.expiries;
            // Compared with 1 exactly, so any other nonzero value found in the record counts as
            // damage.
            const bool present = module.present == 1 && watchdog::Sound(module);
            watchdog::PowerOn(module, present, module.channels);
            // Restored after PowerOn so that the count never goes back. By the default
            // InterruptSource::Unseen, a dispatcher that has seen 7 owes one call when it next
            // reads 8, but none if the count restarted and it read 1.
            module.interrupts = interrupts;
            module.refreshes = refreshes;
            module.expiries = expiries;
        }
    });
}

int vlxsim_UseManualClock(int enable) {
    return Library::Get().Plane().UseManualClock(enable != 0) ? 1 : 0;
}

// Waits for the callback thread to look again, so callbacks for watchdogs that expired through
// this step have normally run by the return. The wait gives up after 5 seconds and is skipped
// inside a callback; the result is 1 either way.
int vlxsim_AdvanceClock(int64_t milliseconds) {
    if (InsideSlotWork()) {
        return 0;
    }
    if (!Library::Get().Plane().AdvanceClock(milliseconds)) {
        return 0;
    }
    Library::Get().Callbacks().WakeAndWait();
    return 1;
}

int64_t vlxsim_ClockNs(void) {
    return Library::Get().Plane().NowNs();
}

int vlxsim_ReadModule(int32_t slot, vlxsim_ModuleState* out) {
    if (!ValidSlot(slot) || out == nullptr) {
        return 0;
    }
    const vlxsim::mappings::FaultWatch watch;
    Library& library = Library::Get();
    Backplane& backplane = library.Plane();
    // Filled aside and copied to the caller only at the end, so a failed call leaves *out as it
    // was.
    vlxsim_ModuleState state{};
    // Shared by both branches below: it settles first, so that an expiry already due shows in the
    // view, whichever lock it is given.
    const auto view = [&](Backplane::Lock& lock) {
        backplane.Settle(lock);
        state = vlxsim::ViewOfModule(lock.state().modules[slot], backplane.NowNs());
    };
    // Inside slot work the lock already held is used, since taking the same slot's again would
    // wait for itself.
    if (Backplane::Lock* held = vlxsim::HeldSlot::Current()) {
        if (held->Slot() != slot) {
            return 0;  // work on one slot takes no other slot's lock
        }
        view(*held);
    } else {
        Backplane::Lock lock(backplane, slot);
        if (!lock) {
            return 0;
        }
        view(lock);
    }
    if (watch.Faulted()) {
        return 0;  // read from zero pages where a file cut under the look was
    }
    // Comes from this process's dispatcher, not from the module's record, so it is added after the
    // view.
    state.callbackRegistered = library.Callbacks().Registered(slot) ? 1 : 0;
    *out = state;
    return 1;
}

// Asked of the backend chosen as target, unlike the module calls, which go to the library's
// backplane.
int vlxsim_OpenConnections(void) {
    return vlxsim::ChosenBackend().OpenConnections();
}

void vlxsim_JournalEnable(int enable) {
    Library::Get().Calls().Enable(enable != 0);
}

int vlxsim_JournalSize(void) {
    return Library::Get().Calls().Size();
}

int vlxsim_JournalGet(int index, vlxsim_Call* call) {
    return Library::Get().Calls().Get(index, call) ? 1 : 0;
}

void vlxsim_JournalClear(void) {
    Library::Get().Calls().Clear();
}

// Returns the full length without the terminator, even when the text was cut. A 24-character text
// in a buffer of 10 stores 9 characters and the terminator and returns 24. A null buffer thus asks
// for the length; allocate one more.
int vlxsim_FormatCall(const vlxsim_Call* call, char* buffer, int size) {
    if (call == nullptr) {
        return 0;
    }
    const std::string text = vlxsim::Journal::Format(*call);
    if (buffer != nullptr && size > 0) {
        std::snprintf(buffer, static_cast<std::size_t>(size), "%s", text.c_str());
    }
    return static_cast<int>(text.size());
}

// The target is switched to local before the file is tried, and a failure does not switch it back.
int vlxsim_UseBackplaneFile(const char* path) {
    if (InsideSlotWork()) {
        return 0;
    }
    vlxsim::UseTarget("local", "");
    return Library::Get().UseShared(path != nullptr ? path : "", true) ? 1 : 0;
}

// Three results: 0 when the file cannot be used or its slots cannot be locked, 2 when it is
// absent, 1 when every slot's lock was obtained.
int vlxsim_ReadBackplaneFile(const char* path) {
    if (InsideSlotWork()) {
        return 0;
    }
    vlxsim::UseTarget("local", "");
    Library& library = Library::Get();
    if (!library.UseShared(path != nullptr ? path : "", false)) {
        return 0;
    }
    // Asked before the locks are tried, so that an absent file gives 2 and not the 0 of a stall.
    if (library.Plane().Absent()) {
        return 2;
    }
    // Opening waits for no slot; a reader of the whole backplane is told of a stall at once.
    const Backplane::Lock everySlot(library.Plane());
    return everySlot ? 1 : 0;
}

int vlxsim_BackplaneUsable(void) {
    return Library::Get().Plane().Usable() ? 1 : 0;
}

// Returns the full length as vlxsim_FormatCall does, so a result of size or more means the reason
// was cut.
int vlxsim_BackplaneRefusal(char* reason, int32_t size) {
    const std::string why = Library::Get().Plane().Refusal();
    if (reason != nullptr && size > 0) {
        std::snprintf(reason, static_cast<std::size_t>(size), "%s", why.c_str());
    }
    return static_cast<int>(why.size());
}

// Only a null target falls back to the VLXSDK_TARGET variable; an empty string is passed on as
// given. With the variable unset too, UseTarget gets an empty string.
int vlxsim_UseTarget(const char* target) {
    if (InsideSlotWork()) {
        return 0;
    }
    if (target == nullptr) {
        target = std::getenv("VLXSDK_TARGET");
    }
    return vlxsim::UseTarget(target != nullptr ? target : "", "vlxsim_UseTarget") ? 1 : 0;
}

// Each thread has its own string, so threads do not disturb each other's result. Assigning the new
// path may free the old text: copy it to keep it beyond the next call.
const char* vlxsim_BackplanePath(void) {
    static thread_local std::string path;  // valid until this thread asks again
    path = Library::Get().Plane().Path();
    return path.c_str();
}

// Holds a string separate from the one in vlxsim_BackplanePath, so both results can be used side
// by side.
const char* vlxsim_SharedBackplanePath(void) {
    static thread_local std::string path;  // valid until this thread asks again
    path = vlxsim::SharedBackplanePath(false);
    return path.c_str();
}

}  // extern "C"
